#include "src/platform/azure/blob_xml.h"

#include <charconv>
#include <pugixml.hpp>

#include "src/platform/azure/blob_url.h"

namespace bf::azure {

namespace {

Err loadDoc(std::string_view xml, pugi::xml_document* doc, const char* what) {
  pugi::xml_parse_result r = doc->load_buffer(xml.data(), xml.size());
  if (!r) return newError(std::string("malformed ") + what + " document: " + r.description());
  return nullptr;
}

// Text of a name element, percent-decoded when the service marked it Encoded="true" (names
// with characters that XML cannot carry).
std::string nameText(const pugi::xml_node& n) {
  std::string t = n.text().as_string();
  if (n.attribute("Encoded").as_bool()) return percentDecode(t);
  return t;
}

bool parseInt64(const char* s, int64_t* out) {
  std::string_view v(s);
  if (v.empty()) return false;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), *out);
  return ec == std::errc() && p == v.data() + v.size();
}

}  // namespace

Err parseContainerPage(std::string_view xml, ContainerPage* out) {
  pugi::xml_document doc;
  if (Err e = loadDoc(xml, &doc, "container list")) return e;
  pugi::xml_node root = doc.child("EnumerationResults");
  if (!root) return newError("container list has no EnumerationResults element");
  ContainerPage page;
  for (pugi::xml_node c : root.child("Containers").children("Container")) {
    ContainerItem item;
    item.name = nameText(c.child("Name"));
    pugi::xml_node props = c.child("Properties");
    item.lastModified = props.child("Last-Modified").text().as_string();
    item.etag = props.child("Etag").text().as_string();
    page.containers.push_back(std::move(item));
  }
  page.nextMarker = root.child("NextMarker").text().as_string();
  *out = std::move(page);
  return nullptr;
}

Err parseBlobPage(std::string_view xml, BlobPage* out) {
  pugi::xml_document doc;
  if (Err e = loadDoc(xml, &doc, "blob list")) return e;
  pugi::xml_node root = doc.child("EnumerationResults");
  if (!root) return newError("blob list has no EnumerationResults element");
  BlobPage page;
  pugi::xml_node blobs = root.child("Blobs");
  for (pugi::xml_node b : blobs.children("Blob")) {
    BlobItem item;
    item.name = nameText(b.child("Name"));
    pugi::xml_node props = b.child("Properties");
    const char* len = props.child("Content-Length").text().as_string();
    if (*len && !parseInt64(len, &item.contentLength)) {
      return newError("blob list has an invalid Content-Length for " + item.name);
    }
    item.lastModified = props.child("Last-Modified").text().as_string();
    if (!item.lastModified.empty() && !parseHttpDate(item.lastModified, &item.lastModifiedTime)) {
      return newError("blob list has an invalid Last-Modified for " + item.name);
    }
    item.etag = props.child("Etag").text().as_string();
    item.contentType = props.child("Content-Type").text().as_string();
    item.blobType = props.child("BlobType").text().as_string();
    page.blobs.push_back(std::move(item));
  }
  for (pugi::xml_node p : blobs.children("BlobPrefix")) {
    page.prefixes.push_back(nameText(p.child("Name")));
  }
  page.nextMarker = root.child("NextMarker").text().as_string();
  *out = std::move(page);
  return nullptr;
}

bool parseErrorBody(std::string_view xml, ServiceErrorBody* out) {
  if (xml.empty()) return false;
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return false;
  pugi::xml_node err = doc.child("Error");
  if (!err) return false;
  out->code = err.child("Code").text().as_string();
  out->message = err.child("Message").text().as_string();
  return true;
}

}  // namespace bf::azure
