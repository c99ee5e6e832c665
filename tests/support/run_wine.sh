#!/bin/sh
# Runs wine with the process's address layout fixed (no randomisation).
#
# Randomised, the kernel starts a program's heap anywhere in the gigabyte
# above wine's loader (0x7d000000), and that gigabyte holds the page wine
# maps its shared user data at (0x7ffe0000): now and then the heap is there
# first and wine dies before the program runs ("failed to map the shared user
# data: c0000018"), a red test run for no fault of the program. Fixed, the
# heap starts right after the loader, every time.
exec setarch "$(uname -m)" -R wine "$@"
