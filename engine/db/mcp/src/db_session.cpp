#include "lumi/db/db_session.hpp"

#include "lumi/json/json.hpp"

namespace lumi::db {

namespace {

using json::Json;

const Json* Member(const Json& obj, const char* name) {
    const auto it = obj.find(name);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

std::string Text(const Json& obj, const char* name, std::string fallback = {}) {
    const Json* value = Member(obj, name);
    if (!value) return fallback;
    if (!value->is_string())
        throw SessionFileError(std::string("session member ") + name + " is not a string");
    return value->get<std::string>();
}

DbContextEntry Entry(const Json& doc) {
    if (!doc.is_object()) throw SessionFileError("a session connection is not an object");
    DbContextEntry entry;
    entry.connectionRef = Text(doc, "connectionRef");
    entry.engine = Text(doc, "engine");
    entry.location = Text(doc, "location", entry.location);
    entry.fiscalBasis = Text(doc, "fiscalBasis");
    if (const Json* readOnly = Member(doc, "readOnly")) {
        if (!readOnly->is_boolean()) throw SessionFileError("session member readOnly is not a boolean");
        entry.readOnly = readOnly->get<bool>();
    }
    if (const Json* generation = Member(doc, "generation")) {
        if (!generation->is_number_integer())
            throw SessionFileError("session member generation is not an integer");
        entry.generation = generation->get<std::int64_t>();
    }
    if (const Json* schemas = Member(doc, "allowSchemas")) {
        if (!schemas->is_array()) throw SessionFileError("session member allowSchemas is not an array");
        for (const Json& schema : *schemas) {
            if (!schema.is_string()) throw SessionFileError("an allowed schema is not a string");
            entry.allowSchemas.push_back(schema.get<std::string>());
        }
    }
    return entry;
}

std::filesystem::path Beside(const std::filesystem::path& sessionFile, const char* extension) {
    std::filesystem::path path = sessionFile;
    path.replace_extension(extension);
    return path;
}

}  // namespace

const DbContextEntry* DbSession::Find(std::string_view ref) const {
    for (const DbContextEntry& entry : connections) {
        if (entry.connectionRef == ref) return &entry;
    }
    return nullptr;
}

DbSession ParseDbSession(std::string_view text) {
    std::string error;
    const auto doc = json::TryParse(text, &error);
    if (!doc) throw SessionFileError("the session file is not valid JSON: " + error);
    if (!doc->is_object()) throw SessionFileError("the session file is not a JSON object");
    DbSession session;
    session.orgId = Text(*doc, "orgId");
    session.deptId = Text(*doc, "deptId");
    if (const Json* connections = Member(*doc, "connections")) {
        if (!connections->is_array()) throw SessionFileError("session member connections is not an array");
        for (const Json& entry : *connections)
            session.connections.push_back(Entry(entry));
    }
    return session;
}

std::filesystem::path AuditPathFor(const std::filesystem::path& sessionFile) {
    return Beside(sessionFile, ".audit.jsonl");
}

std::filesystem::path ActivationPathFor(const std::filesystem::path& sessionFile) {
    return Beside(sessionFile, ".activate.json");
}

}  // namespace lumi::db
