/*
 * Finds a host replacement by its symbol and runs it on registers that are zero beyond the given
 * arguments.
 */
#include "hle_call.h"

#include "dispatch.h"

#include <gtest/gtest.h>

GuestCpu call_replaced(const char *symbol, std::initializer_list<uint64_t> args) {
    GuestFn fn = hle_lookup_impl(symbol);
    EXPECT_NE(fn, nullptr) << symbol;
    GuestCpu cpu = {};
    int i = 0;
    for (uint64_t a : args) cpu.x[i++] = a;
    if (fn) fn(&cpu);
    return cpu;
}
