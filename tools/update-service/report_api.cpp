#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api.h"

namespace updatesvc {

namespace {

// Text for a PDF string literal: parentheses and backslashes escaped, bytes
// outside printable ASCII shown as "?", since the built-in font has no more.
std::string pdfText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += b >= 0x20 && b < 0x7F ? c : '?';
    }
  }
  return out;
}

// A one-page PDF with the lines in a built-in font: enough for a reader to
// open and for a test to recognise.
std::string onePagePdf(const std::vector<std::string>& lines) {
  std::string content = "BT /F1 12 Tf 72 770 Td 16 TL\n";
  for (const auto& line : lines) content += "(" + pdfText(line) + ") Tj T*\n";
  content += "ET\n";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      // One object in two lines of source.
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "  // NOLINT(bugprone-suspicious-missing-comma)
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (const size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

// A file name of letters, digits, ".", "-" and "_" only.
std::string fileNamePart(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    // Quotes, slashes and line breaks become "_", so the result cannot end the quoted file name in
    // the header: "v 1/2" gives "v_1_2".
    out += plain ? c : '_';
  }
  return out;
}

void email(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  const std::optional<std::string> user = RequireAccessToken(state.Tokens, req, res);
  if (!user) return;
  // With exceptions off, malformed JSON yields a discarded value, which the is_object test below
  // refuses.
  const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  // The key must be known to exist before body[key] is read, as operator[] on a const object has
  // no defined result for a missing key.
  const auto text = [&body](const char* key) { return body.contains(key) && body[key].is_string(); };
  const auto level = [&body](const char* key) { return body.contains(key) && body[key].is_number_integer(); };
  // This check has to cover each field read below, because converting a value of the wrong type
  // throws.
  if (!body.is_object() || !text("product-name") || !text("product-version") || !text("platform-name") ||
      !text("platform-version") || !text("channel") || !body.contains("diff-mode") || !body["diff-mode"].is_boolean() ||
      !level("timestamp-start") || !level("timestamp-end")) {
    SetErrorResponse(res, 400, "the summary request is not well formed");
    return;
  }
  const std::string name = body["product-name"];
  const std::string version = body["product-version"];
  const int64_t start = body["timestamp-start"];
  const int64_t end = body["timestamp-end"];
  const std::string pdf = onePagePdf({
      "KAVO update summary",
      "Product: " + name + " " + version,
      "Platform: " + body["platform-name"].get<std::string>() + " " + body["platform-version"].get<std::string>(),
      "Channel: " + body["channel"].get<std::string>(),
      fmt::format("Updates after level {} up to level {}", start, end),
      "Sent to: " + *user,
  });
  res.set_header("Content-Disposition", fmt::format("attachment; filename=\"{}-{}-summary-{}.pdf\"", fileNamePart(name),
                                                    fileNamePart(version), end));
  res.set_content(pdf, "application/pdf");
}

}  // namespace

void RegisterReportAPI(httplib::Server& server, ServiceState& state) {
  Post(server, state, SummaryPath,
       [&state](const httplib::Request& req, httplib::Response& res) { email(state, req, res); });
}

}  // namespace updatesvc
