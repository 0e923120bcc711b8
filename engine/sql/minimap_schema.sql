-- The minimap: what every connection of one organisation holds (structure, keys, joins, profiles).
-- Applied on every open; every statement is IF NOT EXISTS. Schema version 2 (user_version).

CREATE TABLE IF NOT EXISTS connectors (
    connection_ref    TEXT PRIMARY KEY,
    source_kind       TEXT NOT NULL DEFAULT 'db',
    engine            TEXT,
    discovered_at     TEXT,
    last_scan_at      TEXT,
    object_total      INTEGER NOT NULL DEFAULT 0,
    object_accessible INTEGER NOT NULL DEFAULT 0,
    object_denied     INTEGER NOT NULL DEFAULT 0,
    scan_phase        TEXT NOT NULL DEFAULT 'pending',
    scan_gen          INTEGER NOT NULL DEFAULT 0,
    scan_checkpoint   TEXT,
    last_error        TEXT
);

CREATE TABLE IF NOT EXISTS source_objects (
    id             TEXT PRIMARY KEY,
    connection_ref TEXT NOT NULL,
    schema_name    TEXT NOT NULL DEFAULT '',
    object_name    TEXT NOT NULL,
    object_kind    TEXT NOT NULL DEFAULT 'table',
    row_count      INTEGER,
    byte_estimate  INTEGER,
    pk_cols        TEXT,
    meaning        TEXT,
    status         TEXT NOT NULL DEFAULT 'DISCOVERED',
    sync_state     TEXT NOT NULL DEFAULT 'REMOTE_ONLY',
    last_synced_at TEXT,
    note           TEXT,
    last_seen_gen  INTEGER NOT NULL DEFAULT 0,
    discovered_at  TEXT,
    updated_at     TEXT
);
CREATE INDEX IF NOT EXISTS idx_srcobj_conn ON source_objects(connection_ref);
CREATE INDEX IF NOT EXISTS idx_srcobj_name ON source_objects(object_name);

CREATE TABLE IF NOT EXISTS source_fields (
    id             TEXT PRIMARY KEY,
    connection_ref TEXT,
    object_name    TEXT,
    field_name     TEXT,
    data_type      TEXT,
    nullable       INTEGER DEFAULT 1,
    is_pk          INTEGER DEFAULT 0,
    ordinal        INTEGER,
    meaning        TEXT
);
CREATE INDEX IF NOT EXISTS idx_srcfld_obj ON source_fields(connection_ref, object_name);
CREATE INDEX IF NOT EXISTS idx_srcfld_name ON source_fields(field_name);

CREATE TABLE IF NOT EXISTS source_relations (
    id             TEXT PRIMARY KEY,
    connection_ref TEXT,
    from_object    TEXT,
    from_field     TEXT,
    to_object      TEXT,
    to_field       TEXT
);
CREATE INDEX IF NOT EXISTS idx_srcrel_conn ON source_relations(connection_ref);

CREATE TABLE IF NOT EXISTS object_profiles (
    id             TEXT PRIMARY KEY,
    connection_ref TEXT,
    object_name    TEXT,
    field_name     TEXT,
    null_ratio     REAL,
    distinct_count INTEGER,
    sample_values  TEXT,
    min_val        TEXT,
    max_val        TEXT,
    sensitive      INTEGER DEFAULT 0,
    profiled_at    TEXT
);
CREATE INDEX IF NOT EXISTS idx_objprof_obj ON object_profiles(connection_ref, object_name);

CREATE TABLE IF NOT EXISTS semantic_tags (
    id             TEXT PRIMARY KEY,
    connection_ref TEXT,
    object_name    TEXT,
    tag            TEXT,
    confidence     TEXT DEFAULT 'low'
);
CREATE INDEX IF NOT EXISTS idx_semtag_tag ON semantic_tags(tag);
