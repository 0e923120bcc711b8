#include "lumi/db/db_proxy_server.hpp"

namespace lumi::db {

using json::Json;

namespace {

struct Property {
    const char* name;
    const char* type;
    const char* description = nullptr;
    std::initializer_list<const char*> enumeration = {};
    std::optional<int> minimum = std::nullopt;
    std::optional<int> maximum = std::nullopt;
};

Json Spec(const char* name, const char* description, std::initializer_list<Property> properties,
          std::initializer_list<const char*> required, const char* schemaMember = "inputSchema") {
    Json props = Json::object();
    for (const Property& p : properties) {
        Json prop;
        prop["type"] = p.type;
        if (p.description) prop["description"] = p.description;
        if (p.enumeration.size() > 0)
            prop["enum"] = Json(std::vector<std::string>(p.enumeration.begin(), p.enumeration.end()));
        if (p.minimum) prop["minimum"] = *p.minimum;
        if (p.maximum) prop["maximum"] = *p.maximum;
        props[p.name] = std::move(prop);
    }
    Json schema;
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    schema["required"] = Json(std::vector<std::string>(required.begin(), required.end()));
    Json spec;
    spec["name"] = name;
    spec["description"] = description;
    spec[schemaMember] = std::move(schema);
    return spec;
}

Json DbQuerySpec(const char* member) {
    return Spec(
        "db_query",
        "회사 DB를 읽기전용 조회. connection_ref는 논리 별칭이며 실제 접속정보(host/계정/비번)는 시스템이 "
        "보관하므로 알 "
        "필요·물어볼 필요 없다. SELECT/SHOW/EXPLAIN/WITH만 허용. 사용가능 connection_ref와 큐레이팅 메트릭은 "
        "시스템프롬프트 [DB 카탈로그] 참고.",
        {{"connection_ref", "string"}, {"sql", "string"}, {"limit", "integer", nullptr, {}, 1, 5000}},
        {"connection_ref", "sql"}, member);
}

Json DbWriteSpec() {
    return Spec("db_write",
                "자체 DB(native)에 구조화 입력. 자유 SQL이 아니라 op(insert/update/delete)+table(erp_로 "
                "시작)+values(객체)+"
                "where(객체)로 넣는다. update/delete는 where가 반드시 필요(전체 변경 차단). 외부 ERP는 "
                "읽기전용이라 쓰기 불가.",
                {{"connection_ref", "string"},
                 {"op", "string", nullptr, {"insert", "update", "delete"}},
                 {"table", "string", "erp_ 로 시작하는 표준 테이블"},
                 {"values", "object", "insert/update 할 컬럼=값"},
                 {"where", "object", "update/delete 조건 컬럼=값(AND 결합)"}},
                {"connection_ref", "op", "table"});
}

Json ConnectorActivateSpec() {
    return Spec("connector_activate",
                "커넥터 DB 연결을 완료한다(등록+자격 안전저장+접속 테스트). 파일에서 찾은 실제 값을 넣어라. "
                "성공/실패와 사유를 "
                "돌려준다. connection_ref/host/계정/비밀번호를 채팅에 출력할 필요·이유가 없다.",
                {{"connector_key", "string", "커넥터 키(예: duzon)"},
                 {"server", "string", "DB 서버 주소(host 또는 host,port)"},
                 {"port", "string"},
                 {"database", "string"},
                 {"user", "string"},
                 {"password", "string"}},
                {"server", "user", "password"});
}

Json FindDataObjectsSpec(const char* member) {
    return Spec("find_data_objects",
                "질문에 답할 데이터가 '어느 커넥터의 어느 테이블/객체'에 있는지 로컬 미니맵에서 찾는다. "
                "db_query 로 원본을 "
                "뒤지기 전에 반드시 먼저 호출하라. intent 에 자연어 의도(예: '제품별 판매량', '거래처별 "
                "미수금' — 이 회사가 실제로 "
                "쓰는 말 그대로, 특정 업종 가정 금지)를 넣으면 후보 객체·주요필드·PK·조인·로컬/원격 경로를 "
                "돌려준다. 없으면 후보 "
                "0 → 그때만 폭넓게 조회.",
                {{"intent", "string", "찾으려는 데이터의 자연어 의도(값·개념·테이블 힌트 무엇이든)"}},
                {"intent"}, member);
}

Json MirrorControlSpec() {
    return Spec("mirror_control",
                "커넥터 데이터를 로컬로 점진 백그라운드 복사(takeover)하는 미러를 제어한다. "
                "action=check(예상용량·여유디스크 "
                "실측→사용자에게 알림), enable(용량 확인 후 활성화, 이후 백그라운드로 조금씩 복사), "
                "disable(중지). 사용자가 "
                "'ERP/데이터를 우리 쪽으로 옮겨/동기화/가져와' 라고 하면 먼저 check 로 용량을 알리고 동의를 "
                "받은 뒤 enable "
                "하라. 용량 부족이면 하드디스크 증설을 안내.",
                {{"connection_ref", "string", "대상 커넥터(예: duzon)"},
                 {"action", "string", "check | enable | disable"}},
                {"connection_ref", "action"});
}

Json ConnectorReadSpec(const char* member) {
    return Spec(
        "connector_read",
        "비-DB 커넥터(슬랙 등)를 읽기전용 조회. DB가 아니라 API라 SQL이 아니라 resource로 조회한다. "
        "resource=users(멤버) "
        "| channels(채널 목록) | messages(특정 채널 메시지, channel 필수). find_data_objects 가 "
        "route=REMOTE_API 를 "
        "돌려준 객체가 대상이다. 메시지를 보려면 먼저 resource=channels 로 채널 ID를 찾고 그 ID를 channel 에 "
        "넣어 "
        "resource=messages 로 조회하라. connection_ref 는 논리 별칭이며 접속 토큰은 시스템이 보관한다.",
        {{"connection_ref", "string"},
         {"resource", "string", nullptr, {"users", "channels", "messages"}},
         {"channel", "string", "resource=messages 일 때 채널 ID(예: C0123ABCD)"},
         {"limit", "integer", nullptr, {}, 1, 5000}},
        {"connection_ref", "resource"}, member);
}

Json SearchPagesSpec(const char* member) {
    return Spec("search_pages",
                "조직 페이지(위키)에서 사내 규정·가이드·온보딩 등 문서를 검색한다. 회사 내부 지식 질문에 "
                "사용하고, 답변에는 반드시 "
                "결과의 title 과 url 을 출처로 인용한다.",
                {{"query", "string", "검색어(제목·본문 매칭)"},
                 {"limit", "integer", "최대 결과 수(기본 6, 최대 12)"}},
                {"query"}, member);
}

}  // namespace

Json DbProxyServer::ToolSpecs() {
    static const Json specs = Json::array({DbQuerySpec("inputSchema"), DbWriteSpec(), ConnectorActivateSpec(),
                                           FindDataObjectsSpec("inputSchema"), MirrorControlSpec(),
                                           ConnectorReadSpec("inputSchema"), SearchPagesSpec("inputSchema")});
    return specs;
}

Json DbProxyServer::ApiReadToolSpecs() {
    static const Json specs =
        Json::array({DbQuerySpec("input_schema"), ConnectorReadSpec("input_schema"),
                     FindDataObjectsSpec("input_schema"), SearchPagesSpec("input_schema")});
    return specs;
}

}  // namespace lumi::db
