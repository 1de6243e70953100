// The logger's XML documents in both directions and the logger element of the system settings file.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "data/SettingData.h"

namespace orvvpp::cnvt {

// A request could not be built: the text of `field` is none that XML can carry as sent
// (ConvertOfLoggerXml::isXmlText). Nothing of that request is to be posted.
class UnwritableText : public std::invalid_argument {
public:
    explicit UnwritableText(const std::string& field)
        : std::invalid_argument("text not allowed in XML : field -> " + field), _field(field) {}
    const std::string& field() const { return _field; }

private:
    std::string _field;
};

// Stateless second base of the command classes that talk to the logger; every
// operation may run on several workers at once.
class ConvertOfLoggerXml {
public:
    // Key -> value of a request's or response's data, in byte order of the keys.
    using DataMap = std::map<std::string, std::string>;
    // Decimal index ("0", "1", ...) -> detail code of a response.
    using CodeList = std::map<std::string, std::string>;
    // Record key -> record (measurement records, device records of the settings file).
    using RecordMap = std::map<std::string, DataMap>;
    // Data key -> the name of the field its value came from, which a refused build names; a
    // key without one is named by itself.
    using FieldNames = std::map<std::string, std::string>;
    // Channel number -> true for a TCP channel.
    using ChannelTable = data::ChannelTcpList;

    // Results of the response analyses.
    static constexpr int32_t RESPONSE_WITH_STATUS = 0;
    static constexpr int32_t RESPONSE_DATA_ONLY = 1;
    static constexpr int32_t RESPONSE_UNUSABLE = 2;
    // Failures of analyzeLoggerSetting.
    static constexpr int32_t SETTING_UNREADABLE = -1;
    static constexpr int32_t SETTING_NO_LOGGER = -2;
    static constexpr int32_t SETTING_NO_PLANTID = -3;

    ConvertOfLoggerXml() = default;
    virtual ~ConvertOfLoggerXml() = default;

    // Makes "ja_JP.utf8" the process locale, once: setlocale is not thread-safe, so the
    // start-up calls this before any worker runs (getRequestId calls it too, harmlessly).
    static void useRequestIdLocale();

    // True when `text` is UTF-8 made only of characters that XML 1.0 allows in a document, so
    // that a request with it is well formed, and that a parser reads back as they were: no
    // carriage return, which it reads as a line feed, and in an attribute (`attribute`) no tab
    // or line feed either, which it reads as spaces.
    static bool isXmlText(const std::string& text, bool attribute = false);

    // prefix + "_" + local time "%Y%m%d%H%M%S".
    std::string getRequestId(const std::string& prefix) const;

    // The request builders write every text through one check: a text that isXmlText refuses
    // (the ids as attributes in either form) throws UnwritableText naming its field, the
    // first one in the order loggerid, plantid, commandtype, id, then the data by key.
    // A commandRequest with one <p x="key">value</p> per data entry.
    std::string createRequestXml(const std::string& loggerId, const std::string& plantId, const std::string& requestId,
                                 const std::string& command, const DataMap& data,
                                 const FieldNames& names = FieldNames()) const;
    // A commandRequest with one <key>value</key> per data entry; only `id` is filled. The keys
    // must be XML names.
    std::string createMeasureRequestXml(const std::string& requestId, const std::string& command,
                                        const DataMap& data) const;

    // The status text of a commandResponse; empty when there is none.
    std::string getResponseStatus(const std::string& response, const std::string& requestId) const;
    // Status, <p x> data and detail codes of a commandResponse. 0 with a status, 1 with
    // data only, 2 otherwise (also for a text that is not a usable commandResponse).
    int32_t analyzeResponseXml(const std::string& response, std::string& status, const std::string& requestId,
                               DataMap& data, CodeList& codes) const;
    // As analyzeResponseXml, with one record per measurement <p>.
    int32_t analyzeMeasureResponseXml(const std::string& response, std::string& status, const std::string& requestId,
                                      RecordMap& records, CodeList& codes) const;

    // Device records and channel flags of the logger element of the file at `path`: the
    // number of records, or SETTING_UNREADABLE, SETTING_NO_LOGGER, SETTING_NO_PLANTID.
    int32_t analyzeLoggerSetting(const std::string& path, RecordMap& devices, const std::string& platform,
                                 ChannelTable& channels) const;
    // The same for the file's content, already read.
    int32_t analyzeLoggerSettingText(const std::string& xmlText, RecordMap& devices, const std::string& platform,
                                     ChannelTable& channels) const;
};

}  // namespace orvvpp::cnvt
