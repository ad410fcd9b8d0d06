// Whether the ETag that a store answered is the digest of the bytes sent: the plain MD5 of one
// PutObject or UploadPart, the multipart ETag of a completed upload. Pure functions; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/errors/error.h"
#include "src/util/md5.h"

namespace bf {

// "\"<32 hex digits>\"": the ETag of a body with this MD5 sent in one request.
std::string md5Etag(const Md5Digest& d);

// "\"<MD5 of the parts' binary MD5s, in part order>-<number of parts>\"": the ETag of an object
// made by a multipart upload of parts with these MD5s. Empty for no part.
std::string multipartEtagOf(const std::vector<Md5Digest>& parts);

// The ETag without the quotes around it (as given when it has none).
std::string_view unquotedEtag(std::string_view etag);

// Whether two ETags are the same, quotes and the case of hex digits aside.
bool sameEtag(std::string_view a, std::string_view b);

// Null when the store's answered ETag is the expected one (quotes and hex case aside), else a
// ContentMismatchError that names the request (`what`) and both ETags. An empty answer never
// matches: without an ETag nothing shows that the store holds the bytes sent.
Err checkEtag(std::string_view what, std::string_view answered, std::string_view expected);

}  // namespace bf
