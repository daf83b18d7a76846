// SPDX-License-Identifier: MIT
// `velmorvault schedule TEXT`: a schedule as the library's own reader reads it,
// in words.
#pragma once

#include <string>

namespace cli {

// The reading of `text`: one line per item and term. False, with `refusal`
// the library's refusal line, for a text the library refuses.
bool describeSchedule(const std::string& text, std::string& out, std::string& refusal);

}  // namespace cli
