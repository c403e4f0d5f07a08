// The exact text of the commit result and the set page the page reads: key names, their
// order, and which empty members go out as null.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "design/design.h"

namespace ostrel::test {
namespace {

// The two items split the optional members between them: the first sets all but error, the second
// sets error and leaves the file, asset, hash and size members out. Together they show each of
// those keys once with a value and once as null.
design::CommitResult full_commit() {
  design::CommitResult r{.set_id = "ds-1",
                         .job_id = "dj-1",
                         .folder_rel = "杯子/x",
                         .folder_abs = "/r/杯子/x",
                         .set_json_rel = "杯子/x/.set.json",
                         .imported = 1,
                         .skipped = 2,
                         .failed = 3,
                         .not_kept = 4};
  r.items.push_back({.item_id = "i1",
                     .template_id = "t1",
                     .template_name = "主图",
                     .shot_index = 0,
                     .status = "imported",
                     .file_name = "a.jpeg",
                     .asset_id = "as-1",
                     .sha256 = "ab",
                     .width = 10,
                     .height = 20,
                     .bytes = 30});
  // template_name is left out as well, but it goes out as "" rather than null, so an unset name
  // and an unset file_name are told apart in the text.
  r.items.push_back({.item_id = "i2", .template_id = "t2", .shot_index = 1, .status = "failed", .error = "坏"});
  return r;
}

// The set members differ in value so that two swapped keys would show in the text, except that
// template_id and title differ only in letter case.
design::SetPage full_page() {
  design::SetPage p{.set_id = "ds-1",
                    .job_id = "dj-1",
                    .title = "T",
                    .product_name = "杯子",
                    .template_id = "t",
                    .template_name = "套",
                    .created_at = "c",
                    .folder_abs = "/f",
                    .kept_count = 1,
                    .kept_bytes = 5};
  // The negative width is there to show that the writer passes numbers through as they stand and
  // does not turn an odd size into null.
  p.items.push_back({.item_id = "i1",
                     .asset_id = "as-1",
                     .file_name = "a.jpeg",
                     .abs_path = "/f/a.jpeg",
                     .seq = 2,
                     .role = "main",
                     .title = "主",
                     .width = -3,
                     .height = 4,
                     .bytes = 5,
                     .copy_mode = "painted",
                     .prompt = "p",
                     .removed = true});
  // seq is not set here and is expected as 1, the member's default. abs_path, role, title and
  // prompt go out as "", while asset_id, width, height and copy_mode go out as null.
  p.items.push_back({.item_id = "i2", .file_name = "b.jpeg", .missing = true});
  return p;
}

// Compares whole strings, not parsed values, because a parsed comparison could overlook a change
// in key order. A renamed, moved, added or dropped key fails the case.
TEST(DesignRecordsJson, KeysKeepTheirNamesOrderAndNulls) {
  struct Case {
    const char* name;
    // Held as a function so that the record is built and written inside the loop, where the trace
    // with the case name is already in place.
    std::function<std::string()> dump;
    const char* text;
  };
  // The adjacent raw strings join into one text with no space between the pieces. In the empty
  // records only setJsonRel and templateId become null; the other empty strings stay "" and the
  // lists stay [].
  const Case cases[] = {
      {"commit, every member", [] { return design::write_commit_result_json(full_commit()).dump(); },
       R"({"setId":"ds-1","jobId":"dj-1","folderRel":"杯子/x","folderAbs":"/r/杯子/x","setJsonRel":"杯子/x/.set.json",)"
       R"("imported":1,"skipped":2,"failed":3,"notKept":4,"items":[)"
       R"({"itemId":"i1","templateId":"t1","templateName":"主图","shotIndex":0,"status":"imported","fileName":"a.jpeg",)"
       R"("assetId":"as-1","sha256":"ab","width":10,"height":20,"bytes":30,"error":null},)"
       R"({"itemId":"i2","templateId":"t2","templateName":"","shotIndex":1,"status":"failed","fileName":null,)"
       R"("assetId":null,"sha256":null,"width":null,"height":null,"bytes":null,"error":"坏"}]})"},
      {"commit, empty", [] { return design::write_commit_result_json({}).dump(); },
       R"({"setId":"","jobId":"","folderRel":"","folderAbs":"","setJsonRel":null,"imported":0,"skipped":0,"failed":0,)"
       R"("notKept":0,"items":[]})"},
      {"set page, every member", [] { return design::write_set_page_json(full_page()).dump(); },
       R"({"setId":"ds-1","jobId":"dj-1","title":"T","productName":"杯子","templateId":"t","templateName":"套",)"
       R"("createdAt":"c","folderAbs":"/f","items":[)"
       R"({"itemId":"i1","assetId":"as-1","fileName":"a.jpeg","absPath":"/f/a.jpeg","seq":2,"role":"main","title":"主",)"
       R"("width":-3,"height":4,"bytes":5,"copyMode":"painted","prompt":"p","removed":true,"missing":false},)"
       R"({"itemId":"i2","assetId":null,"fileName":"b.jpeg","absPath":"","seq":1,"role":"","title":"","width":null,)"
       R"("height":null,"bytes":0,"copyMode":null,"prompt":"","removed":false,"missing":true}],"keptCount":1,"keptBytes":5})"},
      {"set page, empty", [] { return design::write_set_page_json({}).dump(); },
       R"({"setId":"","jobId":"","title":"","productName":"","templateId":null,"templateName":"","createdAt":"",)"
       R"("folderAbs":"","items":[],"keptCount":0,"keptBytes":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.dump(), c.text);
  }
}

}  // namespace
}  // namespace ostrel::test
