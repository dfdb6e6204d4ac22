// The fixed Chinese texts the WeCom channel shows in chats.
#pragma once

#include <string_view>

#include "server/internal/gateway/chatchannel/render.h"

namespace corvane::wecomchannel {

// Stream replies (the messenger); WeCom's texts carry no emoji.
inline constexpr chatchannel::ReplyTexts kReplyTexts{
    .placeholder = "正在处理，请稍候…",
    .section_separator = "\n\n---\n\n",
    .thinking_header = "\n\n**思考**\n\n",
    .tool_use_header = "\n\n**调用工具**",
    .tool_result_header = "\n\n**工具结果**",
    .truncation_marker = "…(已截断)",
    .failed_status_line = "\n\n[执行失败] 处理消息时出现异常，请稍后重试；如反复失败可发送 /new 重置会话后再试。",
    .cancelled_status_line = "\n\n[已取消]",
    .timeout_status_line = "\n\n[执行超时]",
    .generic_error_reply = "[错误] 处理消息时出现异常，请稍后重试；如反复失败可发送 /new 重置会话后再试。",
    .agent_not_ready_reply =
        "后端 Agent 尚未就绪，暂时无法处理你的消息。请稍后重试；若持续如此，请联系管理员检查 Agent 服务是否已启动。",
};

// Answers of the dispatcher.
inline constexpr std::string_view kSessionResetReply = "会话已重置，下一条消息将开启新会话。";
inline constexpr std::string_view kConversationBusyReply = "正在处理上一条消息，请稍后重发。";
inline constexpr std::string_view kBotNotFoundReply = "未找到机器人配置或对应的 agent 未注册。";
inline constexpr std::string_view kBuildParamsFailedReply = "内部错误：消息参数构建失败。";

// Answers of the channel.
inline constexpr std::string_view kMentionPromptReply = "请在@我之后输入问题。";
inline constexpr std::string_view kWelcomeReply = "你好，我是智能助手。直接发消息即可，发送 /new 可重置会话。";

// The separator before a quoted message in a callback's content.
inline constexpr std::string_view kQuoteSeparator = "\n\n引用消息：\n";

}  // namespace corvane::wecomchannel
