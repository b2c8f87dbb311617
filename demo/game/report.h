/* How the demo's steps report: a line through OutputDebugString ("[guest] demo: ..."),
 * and a brk naming the step when an answer is wrong. */
#ifndef DEMO_REPORT_H
#define DEMO_REPORT_H

#include "quillgen.h"

void demo_report(GuestCpu *cpu, const char *format, ...) __attribute__((format(printf, 2, 3)));
void demo_need(GuestCpu *cpu, int ok, uint32_t step);

#endif
