// The SQL test fakes in one include: server side, database and proxies,
// nodes, query engine, front end and the tree builder. Link
// quill_sql_test_fakes.
#pragma once

#include "tests/engine/sql/fakes/SqlFakeDatabase.h"
#include "tests/engine/sql/fakes/SqlFakeFrontEnd.h"
#include "tests/engine/sql/fakes/SqlFakeNodes.h"
#include "tests/engine/sql/fakes/SqlFakeQuery.h"
#include "tests/engine/sql/fakes/SqlFakeServer.h"
#include "tests/engine/sql/fakes/SqlTreeBuilder.h"
