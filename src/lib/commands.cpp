#include "lib/commands.h"

namespace ombrelan::lib {

const CommandHandlers& program_commands() {
  static const CommandHandlers handlers{
      .execute_http = &http_exec::execute_http,
      .execute_grpc = &grpc_exec::execute_grpc,
      .inspect_grpc_reflection = &grpc_exec::inspect_grpc_reflection,
      .oauth2_authorize = &oauth2_loopback::oauth2_authorize,
      .folder_sync_list = &folder_sync::folder_sync_list,
      .folder_sync_read = &folder_sync::folder_sync_read,
      .folder_sync_write = &folder_sync::folder_sync_write,
      .folder_sync_remove = &folder_sync::folder_sync_remove,
      .folder_sync_device_name = &folder_sync::folder_sync_device_name,
      .local_model_list = &local_model::local_model_list,
      .local_model_chat = &local_model::local_model_chat,
  };
  return handlers;
}

}  // namespace ombrelan::lib
