#pragma once

// The exact texts of a first run on the built-in settings: the console after
// the banner (timestamps masked as [T]) and the configuration file written.
// The Windows smoke test reads them from here too.
#include <string>

namespace mirvane::testing {

inline const std::string kFirstRunConsole =
    "[T] transfer_config.txt 未找到。正在创建并使用默认设置。\n"
    "[T] 配置已成功保存到 transfer_config.txt\n"
    "[T] 应用程序已启动。端口转发服务将尝试基于transfer_config.txt自动启动。\n"
    "\n"
    "[T] 尝试自动启动所有已配置的端口转发服务...\n"
    "[T] --- 尝试启动 转发器 1 (已启用自动启动) ---\n"
    "[T] 转发器 1: 服务启动成功！监听 10004 -> 转发至 127.0.0.1:11004\n"
    "[T] --- 转发器 2 (0.0.0.0:10005 -> 127.0.0.1:11005) 未启用自动启动，跳过 ---\n"
    "[T] --- 转发器 3 (0.0.0.0:10006 -> 127.0.0.1:11006) 未启用自动启动，跳过 ---\n"
    "[T] --- 转发器 4 (0.0.0.0:10007 -> 127.0.0.1:11007) 未启用自动启动，跳过 ---\n"
    "[T] 自动启动完成。成功启动 1 个转发服务。\n"
    "[T] \n"
    "应用程序正在运行。关闭窗口即可终止。\n";

inline const std::string kFirstRunFile =
    "# ==================================\n"
    "# 端口转发配置 (X从0开始计数)\n"
    "# ==================================\n"
    "# 转发器 1 (对应代码中的 forwarder0)\n"
    "forwarder0_listen_port=10004\n"
    "forwarder0_target_ip=127.0.0.1\n"
    "forwarder0_target_port=11004\n"
    "forwarder0_enabled=true\n"
    "\n"
    "# 转发器 2 (对应代码中的 forwarder1)\n"
    "forwarder1_listen_port=10005\n"
    "forwarder1_target_ip=127.0.0.1\n"
    "forwarder1_target_port=11005\n"
    "forwarder1_enabled=false\n"
    "\n"
    "# 转发器 3 (对应代码中的 forwarder2)\n"
    "forwarder2_listen_port=10006\n"
    "forwarder2_target_ip=127.0.0.1\n"
    "forwarder2_target_port=11006\n"
    "forwarder2_enabled=false\n"
    "\n"
    "# 转发器 4 (对应代码中的 forwarder3)\n"
    "forwarder3_listen_port=10007\n"
    "forwarder3_target_ip=127.0.0.1\n"
    "forwarder3_target_port=11007\n"
    "forwarder3_enabled=false\n";

}  // namespace mirvane::testing
