/*
 * Builds the code's matrix with ISA-L on the first call and hands later callers the same read-only
 * table.
 */
#include "code.h"

#include <isa-l/erasure_code.h>

#include <vector>

namespace fec {

const unsigned char* codingMatrix() {
    static const std::vector<unsigned char> matrix = [] {
        std::vector<unsigned char> m(kRows * kSourceSymbols);
        gf_gen_cauchy1_matrix(m.data(), int(kRows), int(kSourceSymbols));
        return m;
    }();
    return matrix.data();
}

} // namespace fec
