#!/usr/bin/env python3
# Reads a dBase table with dbfread, an independent reader, and prints what it
# found: the version byte, then one line per field (name, type letter, length,
# decimals), then one line per record (each value's repr, separated by " | ").
import sys

from dbfread import DBF

table = DBF(sys.argv[1], encoding=None, char_decode_errors='strict')
print('version %#x' % table.header.dbversion)
for f in table.fields:
    print('field %s %s %d %d' % (f.name, f.type, f.length, f.decimal_count))
for record in table:
    print('record ' + ' | '.join(repr(v) for v in record.values()))
