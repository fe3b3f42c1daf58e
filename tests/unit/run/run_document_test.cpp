/*
 * Compares the run's JSON document with exact expected text for a finished run, an early failure
 * and a run with awkward outside text, then checks how times are written.
 */
#include "run/run_document.h"

#include <gtest/gtest.h>

#include "run/product_state.h"

namespace run {
namespace {

// The document's text: what is unknown is null, a message only on an end
// that has one, and text from outside goes in as data, escaped, whatever
// its bytes.
TEST(RunDocumentTest, WritesTheOutcomeAsData) {
  struct Case {
    const char* Name;
    RunOutcome Outcome;
    std::string Want;
  };
  const Case cases[] = {
      {"updated",
       {.Result = "updated",
        .Pattern = "store-server-5.1.0",
        .Channel = "stable",
        .From = -1,
        .To = 30,
        .Updates = {"0001", "0003"},
        .Backup = "/b/store-server-5.1.0-1",
        .Summary = "/p/updates/summary/s.pdf"},
       R"({"schema":1,"mode":"update","result":"updated","product":"store-server-5.1.0","channel":"stable",)"
       R"("from":-1,"to":30,"updates":["0001","0003"],"conflicts":[],"backup":"/b/store-server-5.1.0-1",)"
       R"("summary":"/p/updates/summary/s.pdf"})"
       "\n"},
      {"failed before anything was known",
       {.Result = "failed", .Message = "unable to identify the product."},
       R"({"schema":1,"mode":"update","result":"failed","product":null,"channel":"","from":null,"to":null,)"
       R"("updates":[],"conflicts":[],"backup":null,"summary":null,"message":"unable to identify the product."})"
       "\n"},
      {"outside text",
       {.Result = "conflicts",
        .Conflicts = {"/conf/\"x\"\n\x1b[2J", "/conf/\xff\xfe.yaml", "/conf/caf\xc3\xa9"},
        .Message = "a \\ b"},
       R"({"schema":1,"mode":"update","result":"conflicts","product":null,"channel":"","from":null,"to":null,)"
       R"("updates":[],"conflicts":["/conf/\"x\"\n\u001b[2J","/conf/\ufffd\ufffd.yaml","/conf/caf\u00e9"],)"
       R"("backup":null,"summary":null,"message":"a \\ b"})"
       "\n"},
  };
  // The text is compared whole, so the order of the members and the closing newline count too.
  for (const Case& c : cases) EXPECT_EQ(RunDocument(c.Outcome), c.Want) << c.Name;
}

TEST(RunDocumentTest, TimesInRFC3339UTC) {
  EXPECT_EQ(RFC3339UTC(0), "1970-01-01T00:00:00Z");
  // Milliseconds are dropped, not rounded: with 999 of them the time still ends in :20.
  EXPECT_EQ(RFC3339UTC(1765790000999), "2025-12-15T09:13:20Z");
}

}  // namespace
}  // namespace run
