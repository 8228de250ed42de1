// Level detection from CPUID and XCR0, the LUMVO_CPU_ISA setting, and oneDNN's matching cap.
#include "CpuLevel.h"

#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <oneapi/dnnl/dnnl.hpp>

#include <cstdint>
#include <cstdlib>

#include "../EngineError.h"

namespace engine {

namespace {

constexpr const char* kVariable = "LUMVO_CPU_ISA";
constexpr CpuLevel kLevels[] = {CpuLevel::X86_64, CpuLevel::Avx2, CpuLevel::Avx512,
                                CpuLevel::Avx512Bf16, CpuLevel::Amx};

struct Registers {
    unsigned a = 0, b = 0, c = 0, d = 0;
    bool has(unsigned Registers::*reg, int bit) const { return (this->*reg >> bit) & 1u; }
};

Registers cpuid(unsigned leaf, unsigned subleaf = 0) {
    Registers r;
    if (!__get_cpuid_count(leaf, subleaf, &r.a, &r.b, &r.c, &r.d)) return {};
    return r;
}

// The register state the kernel saves on context switches (XCR0); needs OSXSAVE.
uint64_t savedState() {
    uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (uint64_t(high) << 32) | low;
}

// Linux hands out AMX tile data only on request (ARCH_REQ_XCOMP_PERM, XFEATURE_XTILEDATA).
bool tileDataGranted() {
    return syscall(SYS_arch_prctl, 0x1023, 18) == 0;
}

CpuLevel detect() {
    const Registers leaf1 = cpuid(1);
    if (!leaf1.has(&Registers::c, 27)) return CpuLevel::X86_64;  // no OSXSAVE: no AVX state
    const uint64_t state = savedState();
    const bool avxState = (state & 0x6) == 0x6;           // SSE and AVX registers
    const bool avx512State = (state & 0xe6) == 0xe6;      // plus opmasks and all 32 ZMM registers
    const bool tileState = (state & 0x60000) == 0x60000;  // tile configuration and data
    const Registers leaf7 = cpuid(7), leaf7s1 = cpuid(7, 1), extended = cpuid(0x80000001);
    using R = Registers;
    const bool v3 = avxState && leaf1.has(&R::c, 28) /* AVX */ && leaf1.has(&R::c, 12) /* FMA */ &&
                    leaf1.has(&R::c, 22) /* MOVBE */ && leaf1.has(&R::c, 29) /* F16C */ &&
                    leaf7.has(&R::b, 5) /* AVX2 */ && leaf7.has(&R::b, 3) /* BMI1 */ &&
                    leaf7.has(&R::b, 8) /* BMI2 */ && extended.has(&R::c, 5) /* LZCNT */;
    if (!v3) return CpuLevel::X86_64;
    const bool v4 = avx512State && leaf7.has(&R::b, 16) /* F */ && leaf7.has(&R::b, 17) /* DQ */ &&
                    leaf7.has(&R::b, 28) /* CD */ && leaf7.has(&R::b, 30) /* BW */ &&
                    leaf7.has(&R::b, 31) /* VL */;
    if (!v4) return CpuLevel::Avx2;
    if (!leaf7s1.has(&R::a, 5) /* AVX512_BF16 */ || !leaf7.has(&R::c, 11) /* AVX512_VNNI */)
        return CpuLevel::Avx512;
    const bool amx =
        tileState && leaf7.has(&R::d, 22) /* AMX-BF16 */ && leaf7.has(&R::d, 24) /* AMX-TILE */;
    return amx && tileDataGranted() ? CpuLevel::Amx : CpuLevel::Avx512Bf16;
}

// oneDNN's cap for a level; its lowest is SSE4.1.
dnnl::cpu_isa dnnlIsa(CpuLevel level) {
    switch (level) {
        case CpuLevel::X86_64:
            return dnnl::cpu_isa::sse41;
        case CpuLevel::Avx2:
            return dnnl::cpu_isa::avx2;
        case CpuLevel::Avx512:
            return dnnl::cpu_isa::avx512_core;
        case CpuLevel::Avx512Bf16:
            return dnnl::cpu_isa::avx512_core_bf16;
        case CpuLevel::Amx:
            break;
    }
    return dnnl::cpu_isa::all;
}

struct Setting {
    CpuLevel level = CpuLevel::X86_64;
    std::string error;  // LUMVO_CPU_ISA cannot be used
};

Setting readSetting() {
    Setting s;
    s.level = processorCpuLevel();
    const char* value = std::getenv(kVariable);
    if (!value || !*value) return s;
    const std::string quoted = std::string(kVariable) + "=\"" + value + "\"";
    const auto wanted = cpuLevelNamed(value);
    if (!wanted) {
        s.error = quoted + " names no CPU level: expected x86-64, avx2, avx512, avx512_bf16 or amx";
        return s;
    }
    if (*wanted > s.level) {
        s.error = quoted + " is above this processor's level " + cpuLevelName(s.level) +
                  ": the variable can only lower the level";
        return s;
    }
    // oneDNN takes its cap before it first generates code, and only then.
    const dnnl::cpu_isa isa = dnnlIsa(*wanted);
    dnnl::set_max_cpu_isa(isa);
    if (unsigned(dnnl::get_effective_cpu_isa()) & ~unsigned(isa)) {
        s.error = quoted + ": oneDNN ran before the CPU level was set and cannot be capped to it";
        return s;
    }
    s.level = *wanted;
    return s;
}

}  // namespace

const char* cpuLevelName(CpuLevel level) {
    switch (level) {
        case CpuLevel::X86_64:
            return "x86-64";
        case CpuLevel::Avx2:
            return "avx2";
        case CpuLevel::Avx512:
            return "avx512";
        case CpuLevel::Avx512Bf16:
            return "avx512_bf16";
        case CpuLevel::Amx:
            return "amx";
    }
    return "?";
}

std::optional<CpuLevel> cpuLevelNamed(std::string_view name) {
    for (CpuLevel level : kLevels)
        if (name == cpuLevelName(level)) return level;
    return std::nullopt;
}

CpuLevel processorCpuLevel() {
    static const CpuLevel level = detect();
    return level;
}

CpuLevel cpuLevel() {
    static const Setting setting = readSetting();
    if (!setting.error.empty()) throw ArgumentError(setting.error);
    return setting.level;
}

std::string cpuLevelDescription() {
    const CpuLevel used = cpuLevel(), own = processorCpuLevel();
    if (used == own) return cpuLevelName(used);
    return std::string(cpuLevelName(used)) + " (" + kVariable + "; the processor has " +
           cpuLevelName(own) + ")";
}

}  // namespace engine
