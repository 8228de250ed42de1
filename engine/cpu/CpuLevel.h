// The CPU level every kernel choice asks: the processor's, detected once, or a lower one that
// LUMVO_CPU_ISA sets for the whole process (oneDNN included).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace engine {

// Ordered: each level has every instruction of the levels below it.
enum class CpuLevel {
    X86_64,      // "x86-64": SSE2
    Avx2,        // "avx2": x86-64-v3 (AVX2, FMA, F16C, BMI1/2, LZCNT, MOVBE)
    Avx512,      // "avx512": x86-64-v4 (AVX-512 F, BW, CD, DQ, VL)
    Avx512Bf16,  // "avx512_bf16": plus AVX-512 BF16 and VNNI (the bf16 and int8 compute types)
    Amx,         // "amx": plus AMX tiles with bf16, tile data granted by the kernel
};

// "x86-64", "avx2", "avx512", "avx512_bf16" or "amx".
const char* cpuLevelName(CpuLevel level);
// The level of that name, or none.
std::optional<CpuLevel> cpuLevelNamed(std::string_view name);

// The processor's own level (CPUID, the state the kernel saves, and for AMX the kernel's grant
// of tile data). Detected on the first call; thread-safe.
CpuLevel processorCpuLevel();

// The level in use: LUMVO_CPU_ISA's when set, else the processor's. Fixed on the first call,
// which also caps oneDNN's instruction set to match, so it must come before oneDNN's first
// use. Throws ArgumentError, on that call and every later one, when LUMVO_CPU_ISA names no
// level or one above the processor's. Thread-safe.
CpuLevel cpuLevel();

// "avx512_bf16", or "avx2 (LUMVO_CPU_ISA; the processor has avx512_bf16)" when lowered.
std::string cpuLevelDescription();

// The instruction sets generic loops are compiled for (cpu/PerLevel.h): plain x86-64, the avx2
// level's x86-64-v3, and AVX-512F from the avx512 level up.
enum class LoopIsa { X86_64, Avx2, Avx512 };
inline LoopIsa loopIsa() {
    const CpuLevel level = cpuLevel();
    return level >= CpuLevel::Avx512 ? LoopIsa::Avx512
           : level >= CpuLevel::Avx2 ? LoopIsa::Avx2
                                     : LoopIsa::X86_64;
}

}  // namespace engine
