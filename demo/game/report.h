/* How the demo's steps report: a line through OutputDebugString ("[guest] demo: ...");
 * a wrong answer is demo_check's brk naming the step (demo.h). */
#ifndef DEMO_REPORT_H
#define DEMO_REPORT_H

#include "quillgen.h"

void demo_report(GuestCpu *cpu, const char *format, ...) __attribute__((format(printf, 2, 3)));

#endif
