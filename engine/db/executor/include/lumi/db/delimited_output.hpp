#pragma once

#include "lumi/db/query_result.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lumi::db {

// How a database client writes its rows. Both keep every cell intact whatever it holds: no separator or
// line break inside a value can shift a column or split a row.
enum class OutputFormat {
    // Comma-separated, a field that holds a comma, quote, CR or LF in double quotes with inner quotes
    // doubled (psql --csv, the DuckDB shell's csv mode).
    Csv,
    // Tab-separated, one record a line, with tab, LF, backslash and NUL inside values escaped by a backslash
    // (the mysql client's batch mode without --raw).
    TabEscaped,
};

// Reads a client's standard output as it arrives: the first record names the columns (or, without a
// header, the columns are col1, col2, ...), then each record is a row of exactly that many cells (missing
// ones null, extra ones dropped), each passed through CoerceCell. Blank lines are skipped, except under a
// single column, where a blank line is a row holding null. Once `cap` rows
// are held a further record marks the result truncated and ends the reading; so does cell text past
// `maxBytes` (the record it falls in is dropped, and the result carries kByteBudgetNote).
class DelimitedOutputParser {
  public:
    DelimitedOutputParser(OutputFormat format, bool hasHeader, int cap,
                          std::size_t maxBytes = kMaxResultBytes);

    // False once the reading is complete (cap + 1 rows seen): the rest of the output need not be read.
    bool Feed(std::string_view bytes);
    // The end of the output: a last record without its line end counts too.
    void Finish();

    bool Done() const { return _done; }
    // Columns, rows, row count and the truncation flag; no time and no error.
    QueryResult TakeResult();

  private:
    // A character outside quotes and escapes: the separator, a line end, or part of the value.
    void TakeOutside(char c, char separator);
    void EndField();
    void EndRecord();
    void AddRecord(std::vector<std::string>& fields);
    // Ends the reading when the rows held and the record being read pass the byte budget.
    bool OverBudget();

    OutputFormat _format;
    bool _hasHeader;
    int _cap;
    std::size_t _maxBytes;
    std::size_t _heldBytes = 0;    // cell text of the rows held
    std::size_t _recordBytes = 0;  // cell text of the record's finished fields
    bool _done = false;
    bool _haveColumns = false;
    // The record being read.
    std::vector<std::string> _fields;
    std::string _field;
    bool _quoted = false;         // inside a quoted field (Csv)
    bool _quoteSeen = false;      // a quote inside a quoted field: its end, or the first of two (Csv)
    bool _escape = false;         // after a backslash (TabEscaped)
    bool _pendingCr = false;      // a CR that ends the record if an LF follows
    bool _recordStarted = false;  // something of this record was read
    QueryResult _result;
};

}  // namespace lumi::db
