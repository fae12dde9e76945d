#include "platform/child_process.hpp"

namespace tolvera {

Result<std::string> runChecked(const ContextPtr& ctx, const std::string& program,
                               const std::vector<std::string>& args, const ChildOptions& options) {
    auto r = runChild(ctx, program, args, options);
    if (!r) return std::unexpected(r.error());
    if (r->exitStatus != 0) return fail(kChildFailed);
    return std::move(r->out);
}

}  // namespace tolvera
