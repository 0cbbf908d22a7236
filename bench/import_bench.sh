#!/bin/sh
# The import benchmark: generates its input, times the import of 100,000 rows
# of CSV and of xlsx against 1,000,000 addresses, and times the sqlite3 shell's
# .import of the same CSV into a bare table in the same run.
#
#   [ROUNDS=N] bench/import_bench.sh BUILD_DIR [WORK_DIR]
#
# It ends with the import of the workbook and of the same rows from CSV into
# the database in turn, N times each (5 by default): their medians and ratio.
set -eu
build=${1:?usage: import_bench.sh BUILD_DIR [WORK_DIR]}
work=${2:-$(mktemp -d)}
bin=$build/bin

[ -f "$work/import.csv" ] || "$bin/import_generate" "$work"
"$bin/import_bench" "$work" "${ROUNDS:-5}"

rm -f "$work/bare.db"
start=$(date +%s%N)
sqlite3 "$work/bare.db" <<SQL
CREATE TABLE bare(email TEXT, company TEXT, product TEXT);
.mode csv
.import --skip 1 '$work/import.csv' bare
SQL
end=$(date +%s%N)
echo "sqlite3 .import of import.csv: $(( (end - start) / 1000000 )) ms, $(sqlite3 "$work/bare.db" 'select count(*) from bare') rows"

# The same rows through the shell into a copy of the database that holds the
# million addresses, with its index on email (no duplicate checks).
if [ -f "$work/held.Mdb" ]; then
    cp "$work/held.Mdb" "$work/held-shell.db"
    start=$(date +%s%N)
    sqlite3 "$work/held-shell.db" <<SQL
CREATE TEMP TABLE incoming(email TEXT, company TEXT, product TEXT);
.mode csv
.import --skip 1 '$work/import.csv' incoming
INSERT INTO MailList (email, company, product) SELECT email, company, product FROM incoming;
SQL
    end=$(date +%s%N)
    echo "sqlite3 .import of import.csv into the held database: $(( (end - start) / 1000000 )) ms"
    rm -f "$work/held-shell.db"
fi
