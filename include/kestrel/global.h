#pragma once

/// Marks a class or function as part of libkestrel's exported interface.
#define KESTREL_EXPORT __attribute__((visibility("default")))
