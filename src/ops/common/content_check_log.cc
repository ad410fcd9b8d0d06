#include "src/ops/common/content_check_log.h"

namespace bf {

void logContentCheck(const ErrorLogInfo* log, const std::string& object, bool verified,
                     const std::string& why) {
  if (verified) {
    Debuglog(log, "Content of object %v verified against the store's digest", object);
  } else {
    Debuglog(log, "Content of object %v could not be verified: %v", object, why);
  }
}

}  // namespace bf
