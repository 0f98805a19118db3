// Writes seeds of the sql_stored_proc fuzz target: the stored trees of a
// few procedures, as the engine stores them (the "Code" BLOB of their
// records in "$SQL$PROCEDURES"), made on the target's small database. Run
// by the build; the seeds are never committed.
//
//   make_stored_proc_seeds <output folder> <stamp file>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/qvEngine.h"
#include "platform/CodePages.h"
#include "platform/Locales.h"
#include "tests/engine/sql/engine/SqlFuzzWorld.h"

int main(int argc, char** argv)
{
  using namespace quill;
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_stored_proc_seeds <output folder> <stamp file>\n");
    return 2;
  }
  // Set before the engine starts, with the same values as the main of the test programs, so that
  // the seeds do not depend on the host.
  platform::SetSystemCodePage(1252);
  platform::SetSystemDefaultLCID(1033);
  InitializeEngine();
  const std::filesystem::path output = argv[1];
  // Deletes whatever the folder holds, so that no seed of an earlier run stays behind; the
  // argument must name a folder used for nothing else.
  std::filesystem::remove_all(output);
  std::filesystem::create_directories(output);
  const char16_t* const kProcedures[] = {
      u"CREATE PROCEDURE s1(IN n INTEGER) READS SQL DATA BEGIN SELECT * FROM t1 WHERE a > n; END",
      u"CREATE PROCEDURE s2() MODIFIES SQL DATA BEGIN INSERT INTO t2 VALUES (3, 'z', 30); "
      u"UPDATE t1 SET b = 'zwei' WHERE a = 2; DELETE FROM t2 WHERE k = 1; END",
      u"CREATE PROCEDURE s3(IN n INTEGER, OUT m INTEGER) BEGIN DECLARE i INTEGER; SET i = 0; "
      u"WHILE i < n DO SET i = i + 1; END WHILE; SET m = i; END",
      u"CREATE PROCEDURE s4() READS SQL DATA BEGIN SELECT t1.a, t2.v, COUNT(*) FROM t1 LEFT JOIN t2 ON t1.a = t2.k "
      u"GROUP BY t1.a, t2.v HAVING COUNT(*) > 0 ORDER BY 1; END",
      u"CREATE PROCEDURE s5(IN x VARCHAR(10)) READS SQL DATA BEGIN IF x IS NULL THEN LEAVE; ELSE "
      u"SELECT CASE WHEN v = x THEN 1 ELSE 0 END FROM t2 WHERE v LIKE x || '%'; END IF; END",
  };
  int written = 0;
  {
    // The inner block destroys the world before FinalizeEngine runs below.
    fuzz::TSqlFuzzWorld world("stored-proc-seeds");
    for (const char16_t* text : kProcedures)
      world.Run(text);
    TqvAbstractCursor* cursor = nullptr;
    if (world.Database->CursorOpen(cursor, u"$SQL$PROCEDURES", u"", 0, 1, 0, true) != 0)
      return 1;
    TqvFieldsDescriptor* fields = cursor->GetDictionary()->GetFieldsDescriptor();
    const int32_t field = fields->IndexOfField(u"Code");
    std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
    TqvErrorCode code = cursor->SetToBegin();
    // RecordGetNext runs only while the code is 0, so a failed SetToBegin skips the loop, and the
    // first nonzero code ends it.
    while (code == 0 && (code = cursor->RecordGetNext(0, record.data())) == 0) {
      TqvBlobNr blob = 0;
      bool isNull = true;
      // The record holds just the number of the BLOB; BlobRead then fetches the stored tree
      // through it. A null field or a failed read ends the program with 1 before the stamp file is
      // written.
      fields->GetRecordFieldData(field, record.data(), &blob, isNull);
      platform::TMemoryStream stream;
      if (isNull || cursor->BlobRead(field, 0, false, &stream, UINT32_MAX, blob) != 0)
        return 1;
      // Counted up before use, so the files are proc1, proc2 and so on in the cursor's order, and
      // the final value is the number of seeds.
      std::ofstream out(output / ("proc" + std::to_string(++written)), std::ios::binary);
      out.write(reinterpret_cast<const char*>(stream.Memory()), std::streamsize(stream.Size()));
    }
    cursor->Free();
    world.Close();
  }
  FinalizeEngine();
  std::ofstream(argv[2]) << written << "\n";
  std::printf("make_stored_proc_seeds: %d seeds\n", written);
  // A run that found no procedure record counts as failed.
  return written > 0 ? 0 : 1;
}
