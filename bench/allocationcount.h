#pragma once

// Every bench program counts its allocations: linking allocationcount.cpp replaces the global operator new.

/// The number of operator new calls so far, in every thread.
long allocationCount();
