/* The demo payload laid out under the image's symbol name, for the test of unpack_payload
 * itself; the sizes come from payload_sizes.h in unpack_test.cpp. */
	.section .rodata.payload, "a"
	.balign 8
	.globl payload_data
	.hidden payload_data
payload_data:
	.incbin DEMO_PAYLOAD_PATH
	.section .note.GNU-stack, "", @progbits
