#include "src/errors/transfer_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include "src/errors/store_errors.h"
#include "src/errors/system_errors.h"

namespace bf {
namespace {

Err s3Err(std::string code, int status) {
  S3Error::Fields f;
  f.code = std::move(code);
  f.message = "m";
  f.httpStatus = status;
  return std::make_shared<S3Error>(f);
}

Err emptyCreds() {
  S3Error::Fields f;
  f.emptyCredentials = true;
  return std::make_shared<S3Error>(f);
}

Err azErr(std::string code, int status) {
  AzureError::Fields f;
  f.serviceCode = std::move(code);
  f.httpStatus = status;
  return std::make_shared<AzureError>(f);
}

struct ExitCase {
  const char* name;
  Err err;
  int code;
  bool critical;
};

void checkCases(const std::vector<ExitCase>& cases) {
  for (const auto& c : cases) {
    auto* te = asTransferError(c.err);
    ASSERT_NE(te, nullptr) << c.name;
    EXPECT_EQ(te->ExitCode(), c.code) << c.name;
    EXPECT_EQ(te->IsCritical(), c.critical) << c.name;
    EXPECT_EQ(exitStatusOf(c.err), c.code) << c.name;
  }
}

TEST(BrevErrorExitCode, CodeAndCriticalityFollowTheWrappedFailure) {
  auto helperExit = [](int st) { return HelperRunError::exited("/h", st); };
  checkCases({
      {"nothing wrapped, no rc", brevError(nullptr, "m"), 0, true},
      {"rc 17 wins over the wrapped error", brevError(pathError("open", "/x", ENOENT), "m", 17), 17,
       true},
      {"rc 236 is not critical", brevError(nullptr, "m", 236), 236, false},
      {"missing file", brevError(pathError("open", "/x", ENOENT), "m"), 2, false},
      {"permission denied", brevError(pathError("open", "/x", EACCES), "m"), 13, true},
      {"errno 133 kept", brevError(pathError("stat", "/x", 133), "m"), 133, true},
      {"errno 134 not an exit status", brevError(pathError("stat", "/x", 134), "m"), 134, true},
      {"errno 1000 not an exit status", brevError(pathError("stat", "/x", 1000), "m"), 134, true},
      {"errno 1002 minus 1000", brevError(pathError("stat", "/x", 1002), "m"), 2, false},
      {"errno 1236 minus 1000", brevError(pathError("stat", "/x", 1236), "m"), 236, false},
      {"errno 1013 minus 1000", brevError(pathError("stat", "/x", 1013), "m"), 13, true},
      {"two-path failure does not count",
       brevError(std::make_shared<LinkError>("rename", "/a", "/b", ENOENT), "m"), 134, true},
      {"other system error", brevError(std::make_shared<SyscallError>("pipe", EMFILE), "m"), 134,
       true},
      {"plain text error", brevError(newError("x"), "m"), 134, true},
      {"helper status 7", brevError(helperExit(7), "m"), 7, true},
      {"helper status 2 not critical", brevError(helperExit(2), "m"), 2, false},
      {"helper status 133", brevError(helperExit(133), "m"), 133, true},
      {"helper status 200", brevError(helperExit(200), "m"), 134, true},
      {"helper killed", brevError(HelperRunError::signaled("/h", SIGKILL), "m"), -1, true},
      {"helper not started", brevError(HelperRunError::startFailed("/h", ENOENT), "m"), 134, true},
  });
}

TEST(NonBrevErrorExitCode, CodeAndCriticalityFollowTheStoreAnswer) {
  checkCases({
      {"invalid request whatever it wraps", invalidRequest("m", true, s3Err("NoSuchKey", 404)), 156,
       true},
      {"invalid request, not critical", invalidRequest("m", false), 156, false},
      {"nothing wrapped", storeError(nullptr, "m"), 235, true},
      {"nothing wrapped, not critical", storeError(nullptr, "m", false), 235, false},
      {"plain error", storeError(newError("x"), "m"), 235, true},
      {"empty static credentials", storeError(emptyCreds(), "m"), 135, false},
      {"NoSuchKey never critical", storeError(s3Err("NoSuchKey", 404), "m", true), 136, false},
      {"NoSuchKey without status", storeError(s3Err("NoSuchKey", 0), "m"), 136, false},
      {"NoSuchBucket", storeError(s3Err("NoSuchBucket", 404), "m"), 153, true},
      {"InvalidArgument", storeError(s3Err("InvalidArgument", 400), "m"), 156, true},
      {"BucketAlreadyExists", storeError(s3Err("BucketAlreadyExists", 409), "m"), 151, true},
      {"BucketAlreadyOwnedByYou", storeError(s3Err("BucketAlreadyOwnedByYou", 409), "m", false),
       151, false},
      {"checksum mismatch", storeError(s3Err("XAmzContentSHA256Mismatch", 400), "m"), 239, false},
      {"Content-MD5 mismatch", storeError(s3Err("BadDigest", 400), "m"), 239, false},
      {"mismatch found by a client, wrapped",
       storeError(std::make_shared<TextError>("x", std::make_shared<ContentMismatchError>("ETag")),
                  "m"),
       239, false},
      {"az Content-MD5 mismatch", storeError(azErr("Md5Mismatch", 400), "m"), 239, false},
      {"head miss NotFound 404", storeError(s3Err("NotFound", 404), "m"), 136, false},
      {"s3 304", storeError(s3Err("NotModified", 304), "m"), 237, false},
      {"s3 401", storeError(s3Err("X", 401), "m"), 147, true},
      {"s3 403", storeError(s3Err("AccessDenied", 403), "m"), 147, true},
      {"s3 407", storeError(s3Err("X", 407), "m", false), 147, false},
      {"s3 405", storeError(s3Err("MethodNotAllowed", 405), "m"), 135, false},
      {"s3 416", storeError(s3Err("InvalidRange", 416), "m"), 168, true},
      {"s3 unknown code 500", storeError(s3Err("InternalError", 500), "m"), 235, true},
      {"s3 no response", storeError(s3Err("", 0), "m"), 235, true},
      {"az InvalidMetadata", storeError(azErr("InvalidMetadata", 400), "m"), 156, true},
      {"az OutOfRangeInput", storeError(azErr("OutOfRangeInput", 400), "m"), 156, true},
      {"az InvalidResourceName", storeError(azErr("InvalidResourceName", 400), "m"), 156, true},
      {"az ContainerNotFound", storeError(azErr("ContainerNotFound", 404), "m"), 153, true},
      {"az ContainerBeingDeleted", storeError(azErr("ContainerBeingDeleted", 409), "m"), 153, true},
      {"az ContainerAlreadyExists", storeError(azErr("ContainerAlreadyExists", 409), "m"), 151,
       true},
      {"az BlobNotFound by status", storeError(azErr("BlobNotFound", 404), "m"), 136, false},
      {"az 304", storeError(azErr("", 304), "m"), 237, false},
      {"az 403", storeError(azErr("AuthenticationFailed", 403), "m"), 147, true},
      {"az 405", storeError(azErr("X", 405), "m"), 135, false},
      {"az 416", storeError(azErr("InvalidRange", 416), "m"), 168, true},
      {"az 500", storeError(azErr("InternalError", 500), "m"), 235, true},
  });
}

TEST(TransferErrorText, KindCodeMessageAndUnderlyingError) {
  struct Case {
    const char* name;
    Err err;
    std::string want;
  };
  const Case cases[] = {
      {"brev without underlying", brevError(nullptr, "doing x", 236),
       "BREV_ERROR 236: \"doing x\" UNDERLYING \"<nil>\""},
      {"brev with path error", brevError(pathError("open", "/a/b", ENOENT), "Unable to open"),
       "BREV_ERROR 2: \"Unable to open\" UNDERLYING \"open /a/b: no such file or directory\""},
      {"brev with helper exit", brevError(HelperRunError::exited("/h", 7), "m"),
       "BREV_ERROR 7: \"m\" UNDERLYING \"exit status 7\""},
      {"brev with helper killed", brevError(HelperRunError::signaled("/h", SIGKILL), "m"),
       "BREV_ERROR -1: \"m\" UNDERLYING \"signal: killed\""},
      {"brev with helper not started", brevError(HelperRunError::startFailed("/h", ENOENT), "m"),
       "BREV_ERROR 134: \"m\" UNDERLYING \"fork/exec /h: no such file or directory\""},
      {"non-brev without underlying", storeError(nullptr, "m"),
       "NON_BREV_ERROR 235: \"m\" UNDERLYING \"<nil>\""},
      {"non-brev invalid request", invalidRequest("bad"),
       "NON_BREV_ERROR 156: \"bad\" UNDERLYING \"<nil>\""},
      {"non-brev wrapping text", storeError(newError("boom"), "m"),
       "NON_BREV_ERROR 235: \"m\" UNDERLYING \"boom\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err->text(), c.want) << c.name;
}

TEST(NotFoundChecks, OnlyNoSuchKeyWith404AndBlobNotFoundCount) {
  struct Case {
    const char* name;
    Err err;
    bool s3;
    bool az;
  };
  const Case cases[] = {
      {"none", nullptr, false, false},
      {"s3 NoSuchKey 404", s3Err("NoSuchKey", 404), true, false},
      {"s3 NoSuchKey without status", s3Err("NoSuchKey", 0), false, false},
      {"s3 NotFound 404", s3Err("NotFound", 404), false, false},
      {"s3 NoSuchBucket", s3Err("NoSuchBucket", 404), false, false},
      {"az BlobNotFound", azErr("BlobNotFound", 404), false, true},
      {"az ContainerNotFound", azErr("ContainerNotFound", 404), false, false},
      {"plain", newError("NoSuchKey"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsObjNotFoundErr(c.err), c.s3) << c.name;
    EXPECT_EQ(IsAZObjNotFoundErr(c.err), c.az) << c.name;
  }
}

TEST(ExitStatusOf, NonTransferErrors) {
  EXPECT_EQ(exitStatusOf(nullptr), 0);
  EXPECT_EQ(exitStatusOf(newError("x")), 235);
  EXPECT_EQ(exitStatusOf(pathError("open", "/x", ENOENT)), 235);
}

}  // namespace
}  // namespace bf
