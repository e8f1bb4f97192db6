#include "internal/server/auth.h"

#include <optional>
#include <string>
#include <string_view>

namespace server {
namespace {

constexpr std::string_view kUnauthorized = "401 Unauthorized";
constexpr std::string_view kBusy = "503 Service Unavailable: too many password checks in progress";

http::StepOutcome deny(http::ResponseWriter& w) {
  w.header().Set("WWW-Authenticate", std::string(webconfig::kAuthenticateChallenge));
  http::Error(w, kUnauthorized, 401);
  return http::StepOutcome::answered;
}

http::StepOutcome busy(http::ResponseWriter& w) {
  http::Error(w, kBusy, 503);
  return http::StepOutcome::answered;
}

}  // namespace

http::Step BasicAuthStep(std::shared_ptr<webconfig::BasicAuth> auth, std::shared_ptr<PasswordCheckSlots> slots,
                         std::shared_ptr<FailedAttempts> failures) {
  return [auth = std::move(auth), slots = std::move(slots), failures = std::move(failures)](
             http::ResponseWriter& w, const http::Request& r, bool onWorker) {
    std::optional<webconfig::Credentials> credentials = webconfig::ParseBasicAuthorization(r.header.Get("Authorization"));
    if (!credentials) return deny(w);
    if (!onWorker) {
      switch (auth->Check(*credentials)) {
        case webconfig::AuthResult::Allowed:
          return http::StepOutcome::next;
        case webconfig::AuthResult::Denied:
          return deny(w);
        case webconfig::AuthResult::NeedsSlowCheck: {
          // Saves the trip to a worker when the answer is known already.
          const FailedAttempts::Standing standing = failures->Peek(r.remoteAddress, FailedAttempts::Clock::now());
          if (standing == FailedAttempts::Standing::refused) return deny(w);
          return slots->AnyFree(standing == FailedAttempts::Standing::clean) ? http::StepOutcome::needsWorker
                                                                              : busy(w);
        }
      }
    }
    // The same new credentials often come several at once (a scraper's
    // first round); one of them may have passed meanwhile.
    if (auth->Check(*credentials) == webconfig::AuthResult::Allowed) return http::StepOutcome::next;
    const FailedAttempts::Standing standing = failures->BeginCheck(r.remoteAddress, FailedAttempts::Clock::now());
    if (standing == FailedAttempts::Standing::refused) return deny(w);
    // Ends the check however it ends, the slot's too; one that did not get
    // to its bcrypt is no failure.
    struct Checking {
      FailedAttempts& failures;
      const http::IpAddress& address;
      PasswordCheckSlots* slot = nullptr;
      bool failed = false;
      ~Checking() {
        if (slot) slot->Release();
        failures.EndCheck(address, FailedAttempts::Clock::now(), failed);
      }
    } check{*failures, r.remoteAddress};
    if (!slots->TryAcquire(standing == FailedAttempts::Standing::clean)) return busy(w);
    check.slot = slots.get();
    if (auth->SlowCheck(*credentials) == webconfig::AuthResult::Allowed) return http::StepOutcome::next;
    check.failed = true;
    return deny(w);
  };
}

}  // namespace server
