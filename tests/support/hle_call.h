// Calls a host replacement the way generated code does: the registers x0.. from the
// list, the context with the results returned.
#pragma once

#include "cpu.h"

#include <cstdint>
#include <initializer_list>

// A test failure when the program replaces no such symbol (the registers come back
// as they were given).
GuestCpu call_replaced(const char *symbol, std::initializer_list<uint64_t> args);
