// The listing tests' additions to the store fixture: the list file at -p, runs of "list" and
// "listv2" (Azure has "listv2" only) with ZELCOS_MAXKEYS unset unless a test sets it, the names
// of a full-form list file, and the full-form file that the independent client's flat listing
// calls for (no delimiter, no bucket prefix, no segmented mode, no -D).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/ops/common/list_file.h"
#include "tests/integration/stores/store_ops_fixture.h"

namespace bf::itest {

inline const std::string kHeader(kListHeader);

// Field 8 of each line of a full-form file (the header left out): the name as written.
inline std::vector<std::string> namesOf(const std::string& file) {
  std::vector<std::string> names;
  std::vector<std::string> lines = splitLines(file);
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t pos = 0;
    for (int bars = 0; bars < 7 && pos != std::string::npos; ++bars) {
      pos = lines[i].find('|', pos);
      if (pos != std::string::npos) ++pos;
    }
    names.push_back(pos == std::string::npos ? "<bad line " + lines[i] + ">"
                                             : lines[i].substr(pos));
  }
  return names;
}

// A name as a list file writes it: "%" and line feeds encoded, everything else as it is.
inline std::string encodedName(const std::string& name) {
  std::string out;
  for (char ch : name) {
    if (ch == '%') {
      out += "%25";
    } else if (ch == '\n') {
      out += "%0A";
    } else {
      out += ch;
    }
  }
  return out;
}

template <class Base>
class ListingFixture : public Base {
 protected:
  std::string tag() const override { return "lst"; }

  // The listing operations of the store.
  std::vector<const char*> ops() const {
    if (this->store().az) return {"listv2"};
    return {"list", "listv2"};
  }
  bool hasOp(const std::string& op) const { return op == "listv2" || !this->store().az; }

  RunOutput list(const std::string& op, std::vector<std::string> extra = {},
                 const std::vector<std::pair<std::string, std::string>>& env = {},
                 const std::string& bucket = {}) const {
    extra.insert(extra.end(), {"-p", listPath()});
    RunOptions o;
    o.env = env;
    bool maxKeysSet = false;
    for (const auto& kv : env) maxKeysSet = maxKeysSet || kv.first == "ZELCOS_MAXKEYS";
    if (!maxKeysSet) o.unsetEnv = {"ZELCOS_MAXKEYS"};
    return this->run(this->args(op, extra, bucket), {}, o);
  }
  std::string listPath() const { return this->dir_.file("list.txt"); }
  std::string listed() const { return readFile(listPath()); }

  // One object as the independent client lists it; absent fields empty.
  struct ClientEntry {
    std::string name, size, etag, lastModified, storageClass, ownerId, ownerName;
  };
  // Every object of the bucket, in the store's order: S3's pages of ListObjectsV2 (with storage
  // class and owner), Azure's flat blob listing.
  std::vector<ClientEntry> clientListing() const {
    const bool az = this->store().az;
    std::vector<std::string> cmd = {this->store().client, az ? "ls" : "list", this->bucket_};
    std::optional<JsonValue> j = JsonValue::parse(storeClientOk(cmd));
    if (!j) {
      ADD_FAILURE() << "client listing unreadable";
      return {};
    }
    auto text = [](const JsonValue* v) {
      return v == nullptr || v->isNull() ? std::string() : v->asString();
    };
    std::vector<ClientEntry> out;
    auto add = [&](const JsonValue& o) {
      ClientEntry e;
      e.name = o.str(this->store().nameField);
      e.size = o.str("size");
      e.etag = o.str("etag");
      e.lastModified = o.str("lastModified");
      e.storageClass = text(o.get("storageClass"));
      const JsonValue* owner = o.get("owner");
      if (owner != nullptr && !owner->isNull()) {
        e.ownerId = text(owner->get("id"));
        e.ownerName = text(owner->get("displayName"));
      }
      out.push_back(std::move(e));
    };
    if (az) {
      for (const JsonValue& o : j->items()) add(o);
    } else {
      for (const JsonValue& page : j->items()) {
        for (const JsonValue& o : page.get("objects")->items()) add(o);
      }
    }
    return out;
  }
  // The full-form line of an object at index; absent fields are "N/A".
  static std::string lineOf(const ClientEntry& e, uint64_t index) {
    auto orNA = [](const std::string& s) { return s.empty() ? std::string("N/A") : s; };
    return std::to_string(index) + "|" + e.size + "|" + utcStampTime(utcSeconds(e.lastModified)) +
           "|" + orNA(e.storageClass) + "|" + e.etag + "|" + orNA(e.ownerId) + "|" +
           orNA(e.ownerName) + "|" + encodedName(e.name) + "\n";
  }
  std::string expectedFromClient() const {
    std::string out = kHeader;
    uint64_t index = 0;
    for (const ClientEntry& e : clientListing()) out += lineOf(e, index++);
    return out;
  }
};

}  // namespace bf::itest
