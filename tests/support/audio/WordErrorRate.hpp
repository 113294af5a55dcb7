#pragma once

// Word error rate: the word-level edit distance (substitutions, insertions
// and deletions) over the reference's length. The caller splits and folds
// the words as its texts need. An empty reference scores 0.
//
//     const double rate = speech::wordErrorRate(wordsOf(reference), wordsOf(heard));

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace nimbra::speech {

inline double wordErrorRate(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
    std::vector<std::size_t> row(hyp.size() + 1);
    for (std::size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= ref.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= hyp.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return ref.empty() ? 0.0 : static_cast<double>(row[hyp.size()]) / static_cast<double>(ref.size());
}

} // namespace nimbra::speech
