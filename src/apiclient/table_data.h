// The table-data operations of the platform's core service that the driver
// and the scripts' work-table API use. `Client` implements them; tests and
// callers that only need these four may hold this interface.
//
// Every operation takes a call context and the caller's project id (empty
// means "default") and returns the platform's failures as response errors
// (platformerrors::ResponseError inside the returned error): argument
// problems, transport and token failures ("请求错误, %s"), unsuccessful
// replies ("响应不成功, %s" with the reply's info as the Message) and
// undecodable results ("解析请求结果错误, %s").
//
// Implementations may be used from many threads at once.
#pragma once

#include <cstdint>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace vantor::apiclient {

class TableDataAPI {
 public:
  virtual ~TableDataAPI() = default;

  // Rows of `table` matching `query`: `result` (may be null) receives the
  // reply's JSON result when the reply carries one; `count` (may be null)
  // receives the reply's total, also when decoding the result fails.
  virtual common::Error QueryTableData(const common::Context& ctx, const std::string& project_id,
                                       const std::string& table, const common::Json& query,
                                       common::Json* result, int64_t* count) = 0;
  // Inserts `record` (null means absent: "插入数据为空"); `result` receives
  // the reply, an object holding "InsertedID".
  virtual common::Error CreateTableData(const common::Context& ctx, const std::string& project_id,
                                        const std::string& table, const common::Json& record,
                                        common::Json* result) = 0;
  // Applies `changes` (null means absent: "更新数据为空") to the row `id`.
  virtual common::Error UpdateTableData(const common::Context& ctx, const std::string& project_id,
                                        const std::string& table, const std::string& id,
                                        const common::Json& changes, common::Json* result) = 0;
  virtual common::Error DeleteTableData(const common::Context& ctx, const std::string& project_id,
                                        const std::string& table, const std::string& id,
                                        common::Json* result) = 0;
};

}  // namespace vantor::apiclient
