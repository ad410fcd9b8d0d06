#include "src/connections/request_connection.h"

namespace bf {

Err obtainConnection(config& c, RequestConnection* conn) {
  if (c.az) return getAzureObject(c, &conn->az);
  return getSession(c, &conn->s3);
}

void dropConnection(config& c) {
  if (c.az) {
    deleteAzureObject(c);
  } else {
    deleteSession(c);
  }
}

}  // namespace bf
