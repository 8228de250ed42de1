// One loop compiled for each instruction set of loopIsa(), and called in the one the CPU level
// in use allows. The library is built for generic x86-64; this is how its plain loops still
// vectorise for the processor, under the level's control (LUMVO_CPU_ISA).
#pragma once

#include "CpuLevel.h"

// The avx2 level's x86-64-v3 (AVX2 with FMA), and AVX-512F.
#define LUMVO_TARGET_AVX2 __attribute__((target("arch=x86-64-v3")))
#define LUMVO_TARGET_AVX512F __attribute__((target("avx512f")))

// Defines `ret name params` (params in parentheses; args: the same names in parentheses) from the
// function body written right after the macro, which is compiled three times: for plain
// x86-64, x86-64-v3 and AVX-512F. Overloads may share a name. The body must not open an OpenMP
// parallel region: OpenMP outlines the region from the body before the body is compiled per
// instruction set, so the region would run as plain x86-64 at every level.
#define LUMVO_PER_LEVEL(ret, name, params, args)                \
    [[gnu::always_inline]] static inline ret name##Loop params; \
    static ret name##X86_64 params {                            \
        return name##Loop args;                                 \
    }                                                           \
    LUMVO_TARGET_AVX2 static ret name##Avx2 params {            \
        return name##Loop args;                                 \
    }                                                           \
    LUMVO_TARGET_AVX512F static ret name##Avx512 params {       \
        return name##Loop args;                                 \
    }                                                           \
    ret name params {                                           \
        switch (::engine::loopIsa()) {                          \
            case ::engine::LoopIsa::Avx512:                     \
                return name##Avx512 args;                       \
            case ::engine::LoopIsa::Avx2:                       \
                return name##Avx2 args;                         \
            case ::engine::LoopIsa::X86_64:                     \
                break;                                          \
        }                                                       \
        return name##X86_64 args;                               \
    }                                                           \
    [[gnu::always_inline]] inline ret name##Loop params
