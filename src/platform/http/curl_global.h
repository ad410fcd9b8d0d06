// One-time process set-up of libcurl. Call httpGlobalInit() from main() before any thread
// starts; HttpClient also calls it (guarded by std::call_once) so tests need not.
#pragma once

namespace bf {

void httpGlobalInit();

}  // namespace bf
