#include "src/frontend/request_connection.h"

namespace bf {

Err obtainConnection(config&, RequestConnection*) { return nullptr; }

void dropConnection(config&) {}

}  // namespace bf
