/* The demo's step reports. */
#include "report.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* Formats one line in a host buffer, then lends it guest stack space for the length of the
   supervisor call. */
void demo_report(GuestCpu *cpu, const char *format, ...) {
    char text[200];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    SP -= sizeof text;
    memcpy((void *)(uintptr_t)SP, text, sizeof text);
    X(0) = SP; /* OutputDebugString */
    /* vsnprintf returns the untruncated length, so a 250-character line is passed as 199, leaving
       out the terminator. */
    X(1) = (uint64_t)(length < (int)sizeof text ? length : (int)sizeof text - 1);
    rt_svc(cpu, 0x27, 0x7640001680);
    SP += sizeof text;
}
