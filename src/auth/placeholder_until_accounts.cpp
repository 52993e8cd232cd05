// Temporary: lets the command line link while the accounts module is being written.
#include "auth/login.h"
#include "auth/token.h"

namespace quorvane::auth {
base::Result<TokenResult> EnsureToken(const std::string&) { return base::Error("accounts not built yet"); }
base::Result<TokenResult> StartWebLogin(const std::string&) { return base::Error("accounts not built yet"); }
}  // namespace quorvane::auth
