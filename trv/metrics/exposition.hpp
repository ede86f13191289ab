// The metrics in the Prometheus text exposition format (version 0.0.4).
#pragma once

#include <string>

namespace trv {

struct METRICSVIEW;

// Replaces `out` with the exposition of `v`: every family with its HELP and
// TYPE lines, label values escaped and made valid UTF-8.
void metrics_render(const METRICSVIEW &v, std::string &out);

// The label name of each drop reason (snake case, stable across releases).
const char *metrics_drop_label(int reason);

// Appends `value` as a label value: backslash, double quote and line feed
// escaped, bytes that are not UTF-8 replaced by U+FFFD.
void metrics_label_value(std::string &out, const char *value);

} // namespace trv
