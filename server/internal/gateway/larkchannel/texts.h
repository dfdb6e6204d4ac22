// The fixed texts the Lark channel shows in chats.
#pragma once

#include <string_view>

#include "server/internal/gateway/chatchannel/render.h"

namespace corvane::larkchannel {

// Card and post replies (both messengers).
inline constexpr chatchannel::ReplyTexts kReplyTexts{
    .placeholder = "⏳ 正在处理，请稍候…",
    .section_separator = "\n\n---\n\n",
    .thinking_header = "\n\n💭 **思考**\n\n",
    .tool_use_header = "\n\n🔧 **调用工具**",
    .tool_result_header = "\n\n✅ **工具结果**",
    .truncation_marker = "…(已截断)",
    .failed_status_line = "\n\n[执行失败] 处理消息时出现异常，请稍后重试；如反复失败可发送 /new 重置会话后再试。",
    .cancelled_status_line = "\n\n[已取消]",
    .timeout_status_line = "\n\n[执行超时]",
    .generic_error_reply = "[错误] 处理消息时出现异常，请稍后重试；如反复失败可发送 /new 重置会话后再试。",
    .agent_not_ready_reply =
        "\u26a0\ufe0f 后端 Agent 尚未就绪，暂时无法处理你的消息。请稍后重试；若持续如此，请联系管理员检查 Agent "
        "服务是否已启动。",
};

// Answers of the dispatcher, as plain text messages.
inline constexpr std::string_view kSessionResetReply = "会话已重置，下一条消息将开启新会话。";
inline constexpr std::string_view kConversationBusyReply = "正在处理上一条消息，请稍后重发。";
inline constexpr std::string_view kBotNotFoundReply = "未找到机器人配置或对应的 agent 未注册。";
inline constexpr std::string_view kMediaFailedReply = "附件处理失败，请稍后重发或改用文字描述。";
inline constexpr std::string_view kBuildParamsFailedReply = "内部错误：消息参数构建失败。";

}  // namespace corvane::larkchannel
