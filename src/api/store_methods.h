// The methods that watch and steer the store and the delivery without a drive: counts of
// waiting files, the list of one table, the reset of one file, the sync and clean requests
// and the service status. None takes a lock of the Api.
#pragma once

#include <optional>
#include <string_view>

#include "api/api.h"
#include "api/jsonrpc.h"
#include "dto/records.h"
#include "storage/storage.h"

namespace varkoll::api {

// The file type named by a table name of the API (exact, letter case included); none for
// names the API does not list (encoded bodies, their acknowledgements, the archive, typos).
std::optional<storage::FileType> FileTableType(std::string_view tableName);

errors::Error GetAckCount(Api& api, const CallContext& ctx, const dto::Empty& args, dto::FilesCountReply& reply);
errors::Error GetUnsentCount(Api& api, const CallContext& ctx, const dto::Empty& args,
                             dto::FilesCountReply& reply);
errors::Error ListFiles(Api& api, const CallContext& ctx, const dto::ListFilesArg& args, dto::ListFilesReply& reply);
errors::Error SetFileState(Api& api, const CallContext& ctx, const dto::SetFileStateArg& args,
                           dto::SetFileStateReply& reply);
errors::Error ResendUnsent(Api& api, const CallContext& ctx, const dto::Empty& args, dto::Empty& reply);
errors::Error CleanDB(Api& api, const CallContext& ctx, const dto::Empty& args, dto::Empty& reply);
errors::Error Status(Api& api, const CallContext& ctx, const dto::Empty& args, dto::StatusReply& reply);

// Registers the methods above under the service name.
void RegisterStoreMethods(Dispatcher& d, Api& api);

}  // namespace varkoll::api
