// One commandResponse before it is written (plain data, made on any thread, read by the front thread).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvvpp::front {

// What a handler answers: SUCCESS with entries (<p x="key">value</p>) or measurement records
// (<p attribute…>value</p>), or FAILURE with one detail code and, when a field is the cause,
// its name. The HTTP status is 200 unless the front refused the request as a whole.
struct Response {
    enum class Status { Success, Failure };

    // <p x="key">value</p>
    struct Entry {
        std::string key;
        std::string value;
    };
    // <p name="value" …>value</p>, the attributes in this order.
    struct Record {
        std::vector<std::pair<std::string, std::string>> attributes;
        std::string value;
    };

    Status status = Status::Failure;
    std::vector<Entry> entries;
    std::vector<Record> records;
    std::string code;
    std::string field;
    unsigned httpStatus = 200;

    static Response success(std::vector<Entry> entries = {}) {
        Response response;
        response.status = Status::Success;
        response.entries = std::move(entries);
        return response;
    }
    static Response measurements(std::vector<Record> records) {
        Response response;
        response.status = Status::Success;
        response.records = std::move(records);
        return response;
    }
    static Response failure(std::string code, std::string field = std::string(), unsigned httpStatus = 200) {
        Response response;
        response.code = std::move(code);
        response.field = std::move(field);
        response.httpStatus = httpStatus;
        return response;
    }

    bool succeeded() const { return status == Status::Success; }
};

}  // namespace orvvpp::front
