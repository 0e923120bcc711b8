#include "lumi/db/delimited_output.hpp"

#include "lumi/db/db_executor.hpp"

#include <algorithm>

namespace lumi::db {

DelimitedOutputParser::DelimitedOutputParser(OutputFormat format, bool hasHeader, int cap,
                                             std::size_t maxBytes)
    : _format(format), _hasHeader(hasHeader), _cap(std::max(cap, 1)), _maxBytes(maxBytes) {}

bool DelimitedOutputParser::OverBudget() {
    if (_done) return true;
    if (_heldBytes + _recordBytes + _field.size() <= _maxBytes) return false;
    _result.Truncated = true;
    _result.Note = std::string(kByteBudgetNote);
    _done = true;
    return true;
}

void DelimitedOutputParser::EndField() {
    _recordBytes += _field.size();
    _fields.push_back(std::move(_field));
    _field.clear();
}

void DelimitedOutputParser::EndRecord() {
    // A blank line is no record, except under a single column: there it is a row whose one value is empty
    // (how the clients write a NULL).
    const bool blank = !_recordStarted && !(_haveColumns && _result.Columns.size() == 1);
    if (!blank) {
        EndField();
        AddRecord(_fields);
    }
    _fields.clear();
    _field.clear();
    _recordBytes = 0;
    _recordStarted = false;
}

void DelimitedOutputParser::AddRecord(std::vector<std::string>& fields) {
    if (_done) return;
    if (!_haveColumns) {
        _haveColumns = true;
        if (_hasHeader) {
            _result.Columns = std::move(fields);
            return;
        }
        for (std::size_t i = 1; i <= fields.size(); ++i)
            _result.Columns.push_back("col" + std::to_string(i));
    }
    if (static_cast<int>(_result.Rows.size()) >= _cap) {
        _result.Truncated = true;
        _done = true;
        return;
    }
    Row row;
    row.reserve(_result.Columns.size());
    for (std::size_t i = 0; i < _result.Columns.size(); ++i) {
        if (i < fields.size()) _heldBytes += fields[i].size();
        row.push_back(i < fields.size() ? CoerceCell(std::move(fields[i])) : Cell{});
    }
    _result.Rows.push_back(std::move(row));
}

void DelimitedOutputParser::TakeOutside(char c, char separator) {
    if (c == separator) {
        _recordStarted = true;
        EndField();
    } else if (c == '\n') {
        EndRecord();
    } else if (c == '\r') {
        _pendingCr = true;
    } else {
        _recordStarted = true;
        _field.push_back(c);
    }
}

bool DelimitedOutputParser::Feed(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (OverBudget()) return false;
        // Plain characters are taken a run at a time; only the ones that can end or escape something are
        // looked at one by one.
        if (!_pendingCr && !_escape && !_quoteSeen) {
            const std::string_view stops = _format == OutputFormat::TabEscaped ? std::string_view("\t\n\r\\")
                                           : _quoted                           ? std::string_view("\"")
                                                                               : std::string_view(",\n\r\"");
            std::size_t stop = bytes.find_first_of(stops, i);
            if (stop == std::string_view::npos) stop = bytes.size();
            if (stop > i) {
                _field.append(bytes.substr(i, stop - i));
                _recordStarted = true;
                if (OverBudget()) return false;
                i = stop;
                if (i == bytes.size()) break;
            }
        }
        const char c = bytes[i];
        if (_pendingCr) {
            _pendingCr = false;
            if (c == '\n') {
                EndRecord();
                continue;
            }
            // A lone CR is part of the value.
            _field.push_back('\r');
            _recordStarted = true;
        }
        if (_format == OutputFormat::Csv) {
            if (_quoted) {
                if (_quoteSeen) {
                    _quoteSeen = false;
                    if (c == '"') {
                        _field.push_back('"');
                        continue;
                    }
                    _quoted = false;  // the closing quote; c is read as outside the quotes
                } else {
                    if (c == '"')
                        _quoteSeen = true;
                    else
                        _field.push_back(c);
                    continue;
                }
            }
            if (c == '"' && _field.empty()) {
                _quoted = true;
                _recordStarted = true;
            } else {
                TakeOutside(c, ',');
            }
            continue;
        }
        // Tab-separated with backslash escapes.
        if (_escape) {
            _escape = false;
            switch (c) {
                case 't':
                    _field.push_back('\t');
                    break;
                case 'n':
                    _field.push_back('\n');
                    break;
                case 'r':
                    _field.push_back('\r');
                    break;
                case '0':
                    _field.push_back('\0');
                    break;
                case '\\':
                    _field.push_back('\\');
                    break;
                default:
                    _field.push_back('\\');
                    _field.push_back(c);
            }
            continue;
        }
        if (c == '\\') {
            _escape = true;
            _recordStarted = true;
        } else {
            TakeOutside(c, '\t');
        }
    }
    return !OverBudget();
}

void DelimitedOutputParser::Finish() {
    if (_done) return;
    if (_pendingCr) {
        _pendingCr = false;  // a CR LF cut short at the end is still a line end
    }
    if (_escape) {
        _escape = false;
        _field.push_back('\\');
    }
    _quoted = false;
    _quoteSeen = false;
    // Only a record that has begun: the output's last line end is followed by nothing.
    if (_recordStarted) EndRecord();
}

QueryResult DelimitedOutputParser::TakeResult() {
    QueryResult result = std::move(_result);
    result.RowCount = static_cast<std::int32_t>(result.Rows.size());
    _result = QueryResult{};
    return result;
}

}  // namespace lumi::db
