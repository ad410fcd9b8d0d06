#include "src/platform/s3/s3_xml.h"

#include <cstdlib>
#include <pugixml.hpp>

namespace bf {
namespace {

bool load(pugi::xml_document* doc, std::string_view body) {
  return doc->load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
}

std::string childText(const pugi::xml_node& n, const char* name) {
  return n.child(name).text().as_string();
}

std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

bool parseErrorXml(std::string_view body, XmlErrorDoc* out) {
  pugi::xml_document doc;
  if (!load(&doc, body)) return false;
  pugi::xml_node e = doc.child("Error");
  if (!e) return false;
  out->code = childText(e, "Code");
  out->message = childText(e, "Message");
  out->requestId = childText(e, "RequestId");
  out->resource = childText(e, "Resource");
  out->region = childText(e, "Region");
  return true;
}

bool parseListObjects(std::string_view body, ListObjectsOutput* out) {
  pugi::xml_document doc;
  // Keys are kept byte for byte: one may be nothing but blanks, which pugixml drops unless asked
  // to keep it, or hold a carriage return, which its line-end folding would turn into a line feed.
  const unsigned keyExact = (pugi::parse_default | pugi::parse_ws_pcdata) & ~pugi::parse_eol;
  if (!doc.load_buffer(body.data(), body.size(), keyExact, pugi::encoding_utf8)) {
    return false;
  }
  pugi::xml_node r = doc.child("ListBucketResult");
  if (!r) return false;
  *out = ListObjectsOutput();
  out->name = childText(r, "Name");
  out->prefix = childText(r, "Prefix");
  out->delimiter = childText(r, "Delimiter");
  out->marker = childText(r, "Marker");
  out->nextMarker = childText(r, "NextMarker");
  out->continuationToken = childText(r, "ContinuationToken");
  out->nextContinuationToken = childText(r, "NextContinuationToken");
  out->startAfter = childText(r, "StartAfter");
  out->maxKeys = r.child("MaxKeys").text().as_int();
  out->keyCount = r.child("KeyCount").text().as_int();
  out->isTruncated = std::string_view(r.child("IsTruncated").text().as_string()) == "true";
  for (pugi::xml_node c : r.children("Contents")) {
    ListedObject o;
    o.key = childText(c, "Key");
    o.lastModifiedText = childText(c, "LastModified");
    SysTime t;
    if (parseRFC3339(o.lastModifiedText, &t)) o.lastModified = t;
    o.etag = childText(c, "ETag");
    o.size = c.child("Size").text().as_llong();
    o.storageClass = childText(c, "StorageClass");
    if (pugi::xml_node ow = c.child("Owner")) {
      o.owner = ObjectOwner{childText(ow, "ID"), childText(ow, "DisplayName")};
    }
    out->contents.push_back(std::move(o));
  }
  for (pugi::xml_node p : r.children("CommonPrefixes")) {
    out->commonPrefixes.push_back(childText(p, "Prefix"));
  }
  return true;
}

bool parseInitiateMultipartUpload(std::string_view body, std::string* uploadId) {
  pugi::xml_document doc;
  if (!load(&doc, body)) return false;
  pugi::xml_node r = doc.child("InitiateMultipartUploadResult");
  if (!r || !r.child("UploadId")) return false;
  *uploadId = childText(r, "UploadId");
  return !uploadId->empty();
}

bool parseCompleteMultipartUpload(std::string_view body, CompleteMultipartUploadOutput* out) {
  pugi::xml_document doc;
  if (!load(&doc, body)) return false;
  pugi::xml_node r = doc.child("CompleteMultipartUploadResult");
  if (!r) return false;
  out->etag = childText(r, "ETag");
  out->location = childText(r, "Location");
  return true;
}

bool parseListMultipartUploads(std::string_view body, ListMultipartUploadsOutput* out) {
  pugi::xml_document doc;
  // Keys are compared byte for byte with the one asked for (see parseListObjects).
  const unsigned keyExact = (pugi::parse_default | pugi::parse_ws_pcdata) & ~pugi::parse_eol;
  if (!doc.load_buffer(body.data(), body.size(), keyExact, pugi::encoding_utf8)) return false;
  pugi::xml_node r = doc.child("ListMultipartUploadsResult");
  if (!r) return false;
  *out = ListMultipartUploadsOutput();
  out->isTruncated = std::string_view(r.child("IsTruncated").text().as_string()) == "true";
  out->nextKeyMarker = childText(r, "NextKeyMarker");
  out->nextUploadIdMarker = childText(r, "NextUploadIdMarker");
  for (pugi::xml_node u : r.children("Upload")) {
    out->uploads.push_back(
        {childText(u, "Key"), childText(u, "UploadId"), childText(u, "Initiated")});
  }
  return true;
}

bool parseListParts(std::string_view body, ListPartsOutput* out) {
  pugi::xml_document doc;
  if (!load(&doc, body)) return false;
  pugi::xml_node r = doc.child("ListPartsResult");
  if (!r) return false;
  *out = ListPartsOutput();
  out->isTruncated = std::string_view(r.child("IsTruncated").text().as_string()) == "true";
  out->nextPartNumberMarker = r.child("NextPartNumberMarker").text().as_int();
  for (pugi::xml_node p : r.children("Part")) {
    UploadedPart part;
    part.partNumber = p.child("PartNumber").text().as_int();
    part.etag = childText(p, "ETag");
    part.size = p.child("Size") ? p.child("Size").text().as_llong() : -1;
    out->parts.push_back(std::move(part));
  }
  return true;
}

bool parseCopyResult(std::string_view body, CopyObjectOutput* out) {
  pugi::xml_document doc;
  if (!load(&doc, body)) return false;
  pugi::xml_node r = doc.child("CopyObjectResult");
  if (!r) r = doc.child("CopyPartResult");
  if (!r) return false;
  out->etag = childText(r, "ETag");
  out->lastModifiedText = childText(r, "LastModified");
  return true;
}

std::string completeMultipartUploadXml(const std::vector<CompletedPart>& parts) {
  std::string x = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const auto& p : parts) {
    x += "<Part><ETag>" + escape(p.etag) + "</ETag><PartNumber>" + std::to_string(p.partNumber) +
         "</PartNumber></Part>";
  }
  x += "</CompleteMultipartUpload>";
  return x;
}

std::string createBucketConfigurationXml(std::string_view locationConstraint) {
  return "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
         "<LocationConstraint>" +
         escape(locationConstraint) + "</LocationConstraint></CreateBucketConfiguration>";
}

}  // namespace bf
