#!/usr/bin/python3
"""The image's own bytes (the file without the payload it carries: setup, code, tables and
data) stay within the budget, whatever kernel the image carries.

    image_size_budget.py BUDGET_BYTES IMAGE...
"""
import struct
import sys


def main():
    budget = int(sys.argv[1])
    failed = False
    for path in sys.argv[2:]:
        data = open(path, "rb").read()
        # The loader header's payload_bytes (the payload with its trailer).
        payload = struct.unpack_from("<I", data, 0x24C)[0]
        beyond = len(data) - payload
        verdict = "within" if beyond <= budget else "OVER"
        print(f"{path}: {beyond} bytes beyond the {payload}-byte payload, {verdict} the budget of {budget}")
        failed = failed or beyond > budget
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
