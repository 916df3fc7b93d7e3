// A classic BPF interpreter for seccomp programs, so that a test can run
// the filter the backend would load over any call, with no kernel and no
// child: what it answers is what the kernel would answer.
//
// It takes the instructions the backend's filter uses (loads of the call's
// data, the conditional jumps it makes with a constant, returns of a
// constant) and refuses anything else, as well as a load outside the data, a misaligned one, a
// jump past the end, and a program that runs off its end. Header-only.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace testutil {

struct SeccompRun {
    // The value of the return reached; unset when the program is not one
    // the kernel would run, and `fault` then says why.
    std::optional<uint32_t> action;
    std::string fault;
};

inline SeccompRun seccomp_eval(std::span<const sock_filter> prog, const seccomp_data &data) {
    SeccompRun run;
    uint32_t a = 0;
    size_t pc = 0;
    auto fail = [&](const std::string &why) {
        run.fault = why + " at instruction " + std::to_string(pc);
        return run;
    };
    while (pc < prog.size()) {
        const sock_filter &insn = prog[pc];
        switch (insn.code) {
            case BPF_LD | BPF_W | BPF_ABS: {
                if (insn.k % 4 != 0 || insn.k + 4 > sizeof data) {
                    return fail("a load outside the call's data");
                }
                memcpy(&a, reinterpret_cast<const char *>(&data) + insn.k, 4);
                pc++;
                break;
            }
            case BPF_JMP | BPF_JEQ | BPF_K:
            case BPF_JMP | BPF_JGE | BPF_K:
            case BPF_JMP | BPF_JSET | BPF_K: {
                bool taken = false;
                switch (BPF_OP(insn.code)) {
                    case BPF_JEQ:
                        taken = a == insn.k;
                        break;
                    case BPF_JGE:
                        taken = a >= insn.k;
                        break;
                    default:
                        taken = (a & insn.k) != 0;
                        break;
                }
                pc += 1 + (taken ? insn.jt : insn.jf);
                break;
            }
            case BPF_RET | BPF_K:
                run.action = insn.k;
                return run;
            default:
                return fail("an instruction seccomp does not take (code " +
                            std::to_string(insn.code) + ")");
        }
    }
    return fail("the program ran off its end");
}

}  // namespace testutil
