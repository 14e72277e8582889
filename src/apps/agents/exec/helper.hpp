#pragma once
// The confined child of the native sandbox, kept free of the rest of the
// program so that a small executable of its own can start it quickly; the
// server program dispatches it too (its hidden mode).

#include <optional>

namespace agents::exec {

/// When argv[1] is "__agents-landlock-helper__": reads the plan named by
/// KVT_AGENTS_LANDLOCK_PLAN, confines this process with Landlock and
/// replaces it with argv[2..]. Returns only on failure, with 126, after
/// writing the reason into "<plan>.setuperr" and as the first output line.
/// Nothing for other arguments.
std::optional<int> RunHelperMode(int argc, char** argv);

}  // namespace agents::exec
