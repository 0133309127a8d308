<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>FinderWindow</name>
    <message>
        <source>查找模块</source>
        <translation>Find Modules</translation>
    </message>
    <message>
        <source>串口</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>到</source>
        <translation>to</translation>
    </message>
    <message>
        <source>地址</source>
        <translation>Address</translation>
    </message>
    <message>
        <source>当前波特率</source>
        <translation>Current rate</translation>
    </message>
    <message>
        <source>列表</source>
        <translation>List</translation>
    </message>
    <message>
        <source>全部波特率</source>
        <translation>All rates</translation>
    </message>
    <message>
        <source>波特率</source>
        <translation>Baud rate</translation>
    </message>
    <message>
        <source>回声</source>
        <translation>Echo</translation>
    </message>
    <message>
        <source>自动识别</source>
        <translation>Detect</translation>
    </message>
    <message>
        <source>有回声</source>
        <translation>Adapter echoes</translation>
    </message>
    <message>
        <source>无回声</source>
        <translation>No echo</translation>
    </message>
    <message>
        <source>当前校验</source>
        <translation>Current parity</translation>
    </message>
    <message>
        <source>全部校验（无、偶、奇）</source>
        <translation>All (none, even, odd)</translation>
    </message>
    <message>
        <source>校验</source>
        <translation>Parity</translation>
    </message>
    <message>
        <source>找到第一个模块即停止</source>
        <translation>Stop at the first module found</translation>
    </message>
    <message>
        <source>彻底扫描（较慢）</source>
        <translation>Thorough search (slower)</translation>
    </message>
    <message>
        <source>每个地址等待 650 毫秒，可找到在其他地址的请求之后会漏听下一帧的从站</source>
        <translation>Waits 650 ms at each address, for slaves that miss the next frame after a request for another address</translation>
    </message>
    <message>
        <source>可勾选“彻底扫描（较慢）”再试。</source>
        <translation>Try again with “Thorough search (slower)”.</translation>
    </message>
    <message>
        <source>开始查找</source>
        <translation>Search</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>型号</source>
        <translation>Model</translation>
    </message>
    <message>
        <source>编号</source>
        <translation>Number</translation>
    </message>
    <message>
        <source>使用所选模块</source>
        <translation>Use selected</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>无</source>
        <translation>None</translation>
    </message>
    <message>
        <source>奇校验</source>
        <translation>Odd</translation>
    </message>
    <message>
        <source>偶校验</source>
        <translation>Even</translation>
    </message>
    <message>
        <source>当前波特率（%1）</source>
        <translation>Current (%1)</translation>
    </message>
    <message>
        <source>当前校验（%1）</source>
        <translation>Current (%1)</translation>
    </message>
    <message>
        <source>正在查找…</source>
        <translation>Searching…</translation>
    </message>
    <message>
        <source>正在查找：地址 %1，%2</source>
        <translation>Searching: address %1, %2</translation>
    </message>
    <message>
        <source>（异常应答）</source>
        <translation>(exception)</translation>
    </message>
    <message>
        <source>串口打开失败</source>
        <translation>could not open the port</translation>
    </message>
    <message>
        <source>串口打开失败（%1）</source>
        <translation>could not open the port (%1)</translation>
    </message>
    <message>
        <source>串口断开</source>
        <translation>the port was lost</translation>
    </message>
    <message>
        <source>查找中止：%1，未找到模块。</source>
        <translation>Search aborted: %1. No module found.</translation>
    </message>
    <message>
        <source>查找中止：%1，找到 %2 个模块。</source>
        <translation>Search aborted: %1. Modules found: %2.</translation>
    </message>
    <message>
        <source>已停止，未找到模块。</source>
        <translation>Stopped. No module found.</translation>
    </message>
    <message>
        <source>已停止，找到 %1 个模块。</source>
        <translation>Stopped. Modules found: %1.</translation>
    </message>
    <message>
        <source>查找完成，未找到模块。</source>
        <translation>Search finished. No module found.</translation>
    </message>
    <message>
        <source>查找完成，找到 %1 个模块。</source>
        <translation>Search finished. Modules found: %1.</translation>
    </message>
    <message>
        <source>已选用：地址 %1，%2，%3</source>
        <translation>Selected: address %1, %2, %3</translation>
    </message>
    <message>
        <source>地址范围无效：起始地址大于结束地址。</source>
        <translation>Invalid address range: the first address is greater than the last.</translation>
    </message>
    <message>
        <source>当前波特率无效。</source>
        <translation>The current baud rate is not valid.</translation>
    </message>
    <message>
        <source>波特率列表无效：请填写以逗号分隔的波特率，例如 9600,19200。</source>
        <translation>Invalid baud rate list: enter baud rates separated by commas, e.g. 9600,19200.</translation>
    </message>
    <message>
        <source>当前校验无效。</source>
        <translation>The current parity is not valid.</translation>
    </message>
    <message>
        <source>%1 连接的是网络地址 %2，无法设置远端串口的波特率和校验：请只选一个波特率和一种校验。</source>
        <translation>%1 is connected to the network address %2, where the remote line's baud rate and parity cannot be set: choose one baud rate and one parity.</translation>
    </message>
    <message>
        <source>串口正在使用中，请先停止采样再查找模块。</source>
        <translation>The serial port is in use. Stop sampling before searching for modules.</translation>
    </message>
    <message>
        <source>主窗口正在采样：请先停止采样，再使用所选模块。</source>
        <translation>The main window is sampling. Stop sampling first, then use the selected module.</translation>
    </message>
    <message>
        <source>主窗口的波特率列表中没有 %1，无法选用该模块。</source>
        <translation>The main window's baud rate list has no %1; this module cannot be used.</translation>
    </message>
    <message>
        <source>监视找到的模块</source>
        <translation>Monitor found modules</translation>
    </message>
</context>
<context>
    <name>LineWindow</name>
    <message>
        <source>正常</source>
        <translation>answering</translation>
    </message>
    <message>
        <source>降级</source>
        <translation>degraded</translation>
    </message>
    <message>
        <source>离线</source>
        <translation>offline</translation>
    </message>
    <message>
        <source>等待</source>
        <translation>waiting</translation>
    </message>
    <message>
        <source>总线监视</source>
        <translation>Line Monitor</translation>
    </message>
    <message>
        <source>串口</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>例如 1-10,17</source>
        <translation>e.g. 1-10,17</translation>
    </message>
    <message>
        <source>地址</source>
        <translation>Address</translation>
    </message>
    <message>
        <source> 毫秒</source>
        <translation> ms</translation>
    </message>
    <message>
        <source>0：按线路允许的最快速度轮询</source>
        <translation>0: poll as fast as the line allows</translation>
    </message>
    <message>
        <source>周期</source>
        <translation>Period</translation>
    </message>
    <message>
        <source>开始监视</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>开始记录…</source>
        <translation>Record…</translation>
    </message>
    <message>
        <source>趋势图</source>
        <translation>Trend</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>发送</source>
        <translation>Send</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>型号</source>
        <translation>Model</translation>
    </message>
    <message>
        <source>状态</source>
        <translation>Health</translation>
    </message>
    <message>
        <source>通道%1 (µA)</source>
        <translation>Ch%1 (µA)</translation>
    </message>
    <message>
        <source>计数</source>
        <translation>Counter</translation>
    </message>
    <message>
        <source>继电器 1-4</source>
        <translation>Relays 1-4</translation>
    </message>
    <message>
        <source>上次应答</source>
        <translation>Last answer</translation>
    </message>
    <message>
        <source>超时</source>
        <translation>Time-outs</translation>
    </message>
    <message>
        <source>延迟 (ms)</source>
        <translation>Latency (ms)</translation>
    </message>
    <message>
        <source>继电器 %1 接通</source>
        <translation>Relay %1 on</translation>
    </message>
    <message>
        <source>继电器 %1 断开</source>
        <translation>Relay %1 off</translation>
    </message>
    <message>
        <source>向地址 %1 发送：继电器 %2 接通？</source>
        <translation>Send to address %1: relay %2 on?</translation>
    </message>
    <message>
        <source>向地址 %1 发送：继电器 %2 断开？</source>
        <translation>Send to address %1: relay %2 off?</translation>
    </message>
    <message>
        <source>无法开始记录：</source>
        <translation>Cannot start recording: </translation>
    </message>
    <message>
        <source>地址 %1 继电器 %2 接通</source>
        <translation>Address %1 relay %2 on</translation>
    </message>
    <message>
        <source>地址 %1 继电器 %2 断开</source>
        <translation>Address %1 relay %2 off</translation>
    </message>
    <message>
        <source>%1：已确认</source>
        <translation>%1: confirmed</translation>
    </message>
    <message>
        <source>%1：未确认（%2）</source>
        <translation>%1: not confirmed (%2)</translation>
    </message>
    <message>
        <source>%1：发送中…</source>
        <translation>%1: sending…</translation>
    </message>
    <message>
        <source>%1：未发送（未在监视）</source>
        <translation>%1: not sent (not monitoring)</translation>
    </message>
    <message>
        <source>地址列表无效：%1</source>
        <translation>Invalid address list: %1</translation>
    </message>
    <message>
        <source>主窗口正在采样：请先停止采样，再开始总线监视。</source>
        <translation>The main window is sampling: stop sampling first, then start the line monitor.</translation>
    </message>
    <message>
        <source>串口正在使用中，请等查找模块结束后再开始总线监视。</source>
        <translation>The port is in use: wait until the module search has ended, then start the line monitor.</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>正在监视 %1 个模块</source>
        <translation>Monitoring %1 modules</translation>
    </message>
    <message>
        <source>已停止</source>
        <translation>Stopped</translation>
    </message>
    <message>
        <source>%1 秒前</source>
        <translation>%1 s ago</translation>
    </message>
    <message>
        <source>线路时间：开始监视后显示</source>
        <translation>Line time: shown once monitoring starts</translation>
    </message>
    <message>
        <source>实测周期：-</source>
        <translation>Measured cycle: -</translation>
    </message>
    <message>
        <source>实测周期：上次 %1 ms，平均 %2 ms，最长 %3 ms（%4 轮）</source>
        <translation>Measured cycle: last %1 ms, mean %2 ms, longest %3 ms (%4 cycles)</translation>
    </message>
    <message>
        <source>停止记录</source>
        <translation>Stop recording</translation>
    </message>
    <message>
        <source>趋势图 - 地址 %1</source>
        <translation>Trend - address %1</translation>
    </message>
    <message>
        <source>无</source>
        <translation>None</translation>
    </message>
    <message>
        <source>奇校验</source>
        <translation>Odd</translation>
    </message>
    <message>
        <source>偶校验</source>
        <translation>Even</translation>
    </message>
</context>
<context>
    <name>TrafficWindow</name>
    <message>
        <source>时间 (ms)</source>
        <translation>Time (ms)</translation>
    </message>
    <message>
        <source>方向</source>
        <translation>Dir.</translation>
    </message>
    <message>
        <source>字节</source>
        <translation>Bytes</translation>
    </message>
    <message>
        <source>含义</source>
        <translation>Meaning</translation>
    </message>
    <message>
        <source>结果</source>
        <translation>Result</translation>
    </message>
    <message>
        <source>延迟 (ms)</source>
        <translation>Delay (ms)</translation>
    </message>
    <message>
        <source>全部</source>
        <translation>All</translation>
    </message>
    <message>
        <source>发送</source>
        <translation>Sent</translation>
    </message>
    <message>
        <source>无主</source>
        <translation>Stray</translation>
    </message>
    <message>
        <source>通信记录</source>
        <translation>Traffic</translation>
    </message>
    <message>
        <source>暂停</source>
        <translation>Pause</translation>
    </message>
    <message>
        <source>继续</source>
        <translation>Resume</translation>
    </message>
    <message>
        <source>清除</source>
        <translation>Clear</translation>
    </message>
    <message>
        <source>保存…</source>
        <translation>Save…</translation>
    </message>
    <message>
        <source>筛选:</source>
        <translation>Show:</translation>
    </message>
    <message>
        <source>保存通信记录</source>
        <translation>Save the traffic</translation>
    </message>
    <message>
        <source>通信记录.csv</source>
        <translation>traffic.csv</translation>
    </message>
    <message>
        <source>CSV (*.csv);;文本 (*.txt)</source>
        <translation>CSV (*.csv);;Text (*.txt)</translation>
    </message>
    <message>
        <source>保存失败：</source>
        <translation>Saving failed: </translation>
    </message>
    <message>
        <source>请求 </source>
        <translation>Requests </translation>
    </message>
    <message>
        <source>异常码:</source>
        <translation>Exception codes:</translation>
    </message>
    <message>
        <source>延迟 (ms): 最小 </source>
        <translation>Delay (ms): min </translation>
    </message>
    <message>
        <source>   中位 </source>
        <translation>   median </translation>
    </message>
    <message>
        <source>   最大 </source>
        <translation>   max </translation>
    </message>
    <message>
        <source>延迟 (ms): -</source>
        <translation>Delay (ms): -</translation>
    </message>
    <message>
        <source>无主字节 </source>
        <translation>Stray bytes </translation>
    </message>
    <message>
        <source>   串口断开 </source>
        <translation>   port lost </translation>
    </message>
    <message>
        <source>   重新打开 </source>
        <translation>   reopened </translation>
    </message>
    <message>
        <source>提示:</source>
        <translation>Hints:</translation>
    </message>
    <message>
        <source>已保存：</source>
        <translation>Saved: </translation>
    </message>
    <message>
        <source>：无法写入</source>
        <translation>: cannot be written</translation>
    </message>
    <message>
        <source>：写入失败</source>
        <translation>: writing failed</translation>
    </message>
    <message>
        <source>时间为本地时间，UTC</source>
        <translation>Times are local time, UTC</translation>
    </message>
</context>
<context>
    <name>TrendWindow</name>
    <message>
        <source>通道1</source>
        <translation>Input 1</translation>
    </message>
    <message>
        <source>通道2</source>
        <translation>Input 2</translation>
    </message>
    <message>
        <source>通道3</source>
        <translation>Input 3</translation>
    </message>
    <message>
        <source>通道4</source>
        <translation>Input 4</translation>
    </message>
    <message>
        <source>通道5</source>
        <translation>Input 5</translation>
    </message>
    <message>
        <source>通道6</source>
        <translation>Input 6</translation>
    </message>
    <message>
        <source>通道7</source>
        <translation>Input 7</translation>
    </message>
    <message>
        <source>通道8</source>
        <translation>Input 8</translation>
    </message>
    <message>
        <source>通道9</source>
        <translation>Input 9</translation>
    </message>
    <message>
        <source>计数</source>
        <translation>Counter</translation>
    </message>
    <message>
        <source>1 分钟</source>
        <translation>1 min</translation>
    </message>
    <message>
        <source>10 分钟</source>
        <translation>10 min</translation>
    </message>
    <message>
        <source>1 小时</source>
        <translation>1 hour</translation>
    </message>
    <message>
        <source>全部</source>
        <translation>All</translation>
    </message>
    <message>
        <source>趋势图 - </source>
        <translation>Trend - </translation>
    </message>
    <message>
        <source>记录中没有继电器规则</source>
        <translation>The recording has no relay rules</translation>
    </message>
    <message>
        <source>打开记录</source>
        <translation>Open a recording</translation>
    </message>
    <message>
        <source>记录 (*.csv);;所有文件 (*)</source>
        <translation>Recordings (*.csv);;All files (*)</translation>
    </message>
    <message>
        <source>保存数据</source>
        <translation>Save the data</translation>
    </message>
    <message>
        <source>趋势数据.csv</source>
        <translation>trend-data.csv</translation>
    </message>
    <message>
        <source>保存数据失败：</source>
        <translation>Saving the data failed: </translation>
    </message>
    <message>
        <source>保存图片</source>
        <translation>Save the picture</translation>
    </message>
    <message>
        <source>趋势图.png</source>
        <translation>trend.png</translation>
    </message>
    <message>
        <source>保存图片失败：无法写入 </source>
        <translation>Saving the picture failed: cannot write </translation>
    </message>
    <message>
        <source>趋势图</source>
        <translation>Trend</translation>
    </message>
    <message>
        <source>电流 (µA)</source>
        <translation>Current (µA)</translation>
    </message>
    <message>
        <source>上限</source>
        <translation>Upper</translation>
    </message>
    <message>
        <source>下限</source>
        <translation>Lower</translation>
    </message>
    <message>
        <source>暂停</source>
        <translation>Pause</translation>
    </message>
    <message>
        <source>继续</source>
        <translation>Resume</translation>
    </message>
    <message>
        <source>清除</source>
        <translation>Clear</translation>
    </message>
    <message>
        <source>跟随最新</source>
        <translation>Follow</translation>
    </message>
    <message>
        <source>无</source>
        <translation>None</translation>
    </message>
    <message>
        <source>继电器</source>
        <translation>Relay </translation>
    </message>
    <message>
        <source>打开记录…</source>
        <translation>Open…</translation>
    </message>
    <message>
        <source>保存数据…</source>
        <translation>Save data…</translation>
    </message>
    <message>
        <source>保存图片…</source>
        <translation>Save picture…</translation>
    </message>
    <message>
        <source>时间范围:</source>
        <translation>Span:</translation>
    </message>
    <message>
        <source>限值:</source>
        <translation>Limits:</translation>
    </message>
    <message>
        <source>单击图中放置光标，读出该时刻的数值</source>
        <translation>Click the plot to place the cursor and read the values at that time</translation>
    </message>
    <message>
        <source>滚轮：缩放时间　拖动：平移　Shift+拖动：框选放大　双击：恢复</source>
        <translation>Wheel: zoom time   Drag: pan   Shift+drag: zoom to box   Double-click: reset</translation>
    </message>
    <message>
        <source>样本 </source>
        <translation>Samples </translation>
    </message>
    <message>
        <source>，跳过损坏的行 </source>
        <translation>, damaged rows skipped </translation>
    </message>
    <message>
        <source>跳过的行：</source>
        <translation>Rows skipped: </translation>
    </message>
    <message>
        <source>，无应答 </source>
        <translation>, no answer </translation>
    </message>
    <message>
        <source>：保留，没有限值</source>
        <translation>: reserved, no limits</translation>
    </message>
    <message>
        <source> 关联计数</source>
        <translation> on the counter</translation>
    </message>
    <message>
        <source> 关联通道</source>
        <translation> on input </translation>
    </message>
    <message>
        <source>：上限 </source>
        <translation>: upper </translation>
    </message>
    <message>
        <source>，下限 </source>
        <translation>, lower </translation>
    </message>
    <message>
        <source>  无数据</source>
        <translation>  no data</translation>
    </message>
    <message>
        <source>  无数值（</source>
        <translation>  no values (</translation>
    </message>
    <message>
        <source>模块未应答</source>
        <translation>no answer</translation>
    </message>
    <message>
        <source>）</source>
        <translation>)</translation>
    </message>
    <message>
        <source>  继电器1–4:</source>
        <translation>  relays 1–4:</translation>
    </message>
    <message>
        <source>无法写入 </source>
        <translation>cannot write </translation>
    </message>
    <message>
        <source>写入 </source>
        <translation>writing </translation>
    </message>
    <message>
        <source> 出错</source>
        <translation> failed</translation>
    </message>
    <message>
        <source>打开记录失败：</source>
        <translation>Could not open the recording: </translation>
    </message>
    <message>
        <source>记录中有多个模块（地址 %1），请选择一个</source>
        <translation>the recording holds several modules (addresses %1): choose one</translation>
    </message>
    <message>
        <source>记录中没有地址 %1 的模块（有：%2）</source>
        <translation>the recording holds no module at address %1 (it holds: %2)</translation>
    </message>
    <message>
        <source>%1，地址 %2</source>
        <translation>%1, address %2</translation>
    </message>
    <message>
        <source>地址 %1</source>
        <translation>Address %1</translation>
    </message>
    <message>
        <source>选择模块</source>
        <translation>Choose Module</translation>
    </message>
    <message>
        <source>记录中有多个模块，显示哪一个？</source>
        <translation>The recording holds several modules. Which one to show?</translation>
    </message>
</context>
<context>
    <name>dialog100</name>
    <message>
        <source>关于此程序</source>
        <translation>About</translation>
    </message>
    <message>
        <source>版本: V2025.7</source>
        <translation>Version: V2025.7</translation>
    </message>
    <message>
        <source>仅用于模块功能测试</source>
        <translation>For module tests only</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>dialog102</name>
    <message>
        <source>VX340 输入输出控制器 V2025.10</source>
        <translation>VX340 I/O Controller V2025.10</translation>
    </message>
    <message>
        <source>本地串口设置</source>
        <translation>Serial port</translation>
    </message>
    <message>
        <source>串  口</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>波特率</source>
        <translation>Baud</translation>
    </message>
    <message>
        <source>校  验</source>
        <translation>Parity</translation>
    </message>
    <message>
        <source>无</source>
        <translation>None</translation>
    </message>
    <message>
        <source>奇校验</source>
        <translation>Odd</translation>
    </message>
    <message>
        <source>偶校验</source>
        <translation>Even</translation>
    </message>
    <message>
        <source>地  址</source>
        <translation>Addr</translation>
    </message>
    <message>
        <source>开始采样</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>设置参数</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>关闭此软件</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>继电器1 </source>
        <translation>Relay 1</translation>
    </message>
    <message>
        <source>继电器2</source>
        <translation>Relay 2</translation>
    </message>
    <message>
        <source>继电器3</source>
        <translation>Relay 3</translation>
    </message>
    <message>
        <source>继电器4</source>
        <translation>Relay 4</translation>
    </message>
    <message>
        <source>序号</source>
        <translation>Input</translation>
    </message>
    <message>
        <source>寄存器地址</source>
        <translation>Register</translation>
    </message>
    <message>
        <source>电流uA</source>
        <translation>Current uA</translation>
    </message>
    <message>
        <source>自增加</source>
        <translation>Counter</translation>
    </message>
</context>
<context>
    <name>dialog130</name>
    <message>
        <source>设置</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>返  回</source>
        <translation>Back</translation>
    </message>
    <message>
        <source>读  取</source>
        <translation>Read</translation>
    </message>
    <message>
        <source>校准清0</source>
        <translation>Zero cal.</translation>
    </message>
    <message>
        <source>重新连接并读取</source>
        <translation>Reconnect and read</translation>
    </message>
    <message>
        <source>不重新连接</source>
        <translation>Don't reconnect</translation>
    </message>
    <message>
        <source>仍然写入</source>
        <translation>Write anyway</translation>
    </message>
    <message>
        <source>不写入</source>
        <translation>Don't write</translation>
    </message>
    <message>
        <source>参数保护倒计时</source>
        <translation>Write unlock</translation>
    </message>
    <message>
        <source>为0禁止修改参数</source>
        <translation>0 = locked</translation>
    </message>
    <message>
        <source>设  置</source>
        <translation>Set</translation>
    </message>
    <message>
        <source>恢复出厂默认值</source>
        <translation>Factory reset</translation>
    </message>
    <message>
        <source>新的通讯参数</source>
        <translation>New line settings</translation>
    </message>
    <message>
        <source>新地址</source>
        <translation>Address</translation>
    </message>
    <message>
        <source>波特率</source>
        <translation>Baud</translation>
    </message>
    <message>
        <source>校  验</source>
        <translation>Parity</translation>
    </message>
    <message>
        <source>无</source>
        <translation>None</translation>
    </message>
    <message>
        <source>奇校验</source>
        <translation>Odd</translation>
    </message>
    <message>
        <source>偶校验</source>
        <translation>Even</translation>
    </message>
    <message>
        <source>读写寄存器</source>
        <translation>Registers</translation>
    </message>
    <message>
        <source>地址</source>
        <translation>Reg</translation>
    </message>
    <message>
        <source>数据</source>
        <translation>Data</translation>
    </message>
    <message>
        <source>读</source>
        <translation>Read</translation>
    </message>
    <message>
        <source>写</source>
        <translation>Write</translation>
    </message>
    <message>
        <source>设置继电器的工作方式</source>
        <translation>Relay rules</translation>
    </message>
    <message>
        <source>当前继电器</source>
        <translation>Relay</translation>
    </message>
    <message>
        <source>关联输入通道:</source>
        <translation>Input:</translation>
    </message>
    <message>
        <source>自增加计数器</source>
        <translation>Counter</translation>
    </message>
    <message>
        <source>通道1</source>
        <translation>Input 1</translation>
    </message>
    <message>
        <source>通道2</source>
        <translation>Input 2</translation>
    </message>
    <message>
        <source>通道3</source>
        <translation>Input 3</translation>
    </message>
    <message>
        <source>通道4</source>
        <translation>Input 4</translation>
    </message>
    <message>
        <source>通道5</source>
        <translation>Input 5</translation>
    </message>
    <message>
        <source>通道6</source>
        <translation>Input 6</translation>
    </message>
    <message>
        <source>通道7</source>
        <translation>Input 7</translation>
    </message>
    <message>
        <source>通道8</source>
        <translation>Input 8</translation>
    </message>
    <message>
        <source>通道9</source>
        <translation>Input 9</translation>
    </message>
    <message>
        <source>选择功能</source>
        <translation>Function</translation>
    </message>
    <message>
        <source>上限值：</source>
        <translation>Upper: </translation>
    </message>
    <message>
        <source>下限值：</source>
        <translation>Lower: </translation>
    </message>
    <message>
        <source>延迟:</source>
        <translation>Delay:</translation>
    </message>
    <message>
        <source>×0.1秒</source>
        <translation>×0.1 s</translation>
    </message>
</context>
<context>
    <name>vx340</name>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>关于此程序</source>
        <translation>About</translation>
    </message>
    <message>
        <source>通信记录</source>
        <translation>Traffic</translation>
    </message>
    <message>
        <source>趋势图</source>
        <translation>Trend</translation>
    </message>
    <message>
        <source>开始记录…</source>
        <translation>Start recording…</translation>
    </message>
    <message>
        <source>停止记录</source>
        <translation>Stop recording</translation>
    </message>
    <message>
        <source>通道%d</source>
        <translation>Input %d</translation>
    </message>
    <message>
        <source>%1: 未绑定设备（可用环境变量 %2 指定）</source>
        <translation>%1: no device bound (set one with %2)</translation>
    </message>
    <message>
        <source>，由 %1 指定</source>
        <translation>, set by %1</translation>
    </message>
    <message>
        <source>串口打开失败！</source>
        <translation>Could not open the serial port!</translation>
    </message>
    <message>
        <source>通信：等待模块应答</source>
        <translation>Link: waiting for the module</translation>
    </message>
    <message>
        <source>通信：正常</source>
        <translation>Link: OK</translation>
    </message>
    <message>
        <source>通信：模块未应答（检查波特率、校验、地址和 A/B 接线）</source>
        <translation>Link: no answer (check baud rate, parity, address and A/B wiring)</translation>
    </message>
    <message>
        <source>通信：模块未应答（检查设备服务器、网络和地址）</source>
        <translation>Link: no answer (check the device server, network and address)</translation>
    </message>
    <message>
        <source>通信：模块回复</source>
        <translation>Link: module answered </translation>
    </message>
    <message>
        <source>通信：应答无效（%1）</source>
        <translation>Link: invalid answer (%1)</translation>
    </message>
    <message>
        <source>通信：应答长度不符（收到 %1 个寄存器，应为 %2 个），数值未更新</source>
        <translation>Link: answer of the wrong size (%1 registers, %2 asked for), values not updated</translation>
    </message>
    <message>
        <source>通信：模块应答晚于等待时间（最晚在请求后 %1 ms），迟到的应答已丢弃；请缩短模块的应答延时</source>
        <translation>Link: the module answers after the wait (the latest %1 ms after its request); late answers were set aside. Shorten the module's answer delay</translation>
    </message>
    <message>
        <source>串口正在被查找模块使用，请等查找结束后再开始采样。</source>
        <translation>The module finder is using the serial port. Start sampling when its search has ended.</translation>
    </message>
    <message>
        <source>串口正在被查找模块使用，请等查找结束后再设置参数。</source>
        <translation>The module finder is using the serial port. Open the settings when its search has ended.</translation>
    </message>
    <message>
        <source>正在记录，确定要停止记录并关闭此软件吗？</source>
        <translation>Recording is running. Stop recording and close the program?</translation>
    </message>
    <message>
        <source>正在采样，确定要停止采样并关闭此软件吗？</source>
        <translation>Sampling is running. Stop sampling and close the program?</translation>
    </message>
    <message>
        <source>通信：串口已断开，设备重新接入后自动恢复</source>
        <translation>Link: port lost; resumes by itself when the device is back</translation>
    </message>
    <message>
        <source>发送:%-6d </source>
        <translation>Sent:%-6d </translation>
    </message>
    <message>
        <source>收到:%-6d </source>
        <translation>Recv:%-6d </translation>
    </message>
    <message>
        <source>超时:%-6d</source>
        <translation>T/O:%-6d</translation>
    </message>
    <message>
        <source>请输入一个正整数。</source>
        <translation>Please enter a whole number, 0 or more.</translation>
    </message>
    <message>
        <source>序号</source>
        <translation>Relay</translation>
    </message>
    <message>
        <source>地址</source>
        <translation>Address</translation>
    </message>
    <message>
        <source>设置值</source>
        <translation>Rule</translation>
    </message>
    <message>
        <source>上限值</source>
        <translation>Upper</translation>
    </message>
    <message>
        <source>下限值</source>
        <translation>Lower</translation>
    </message>
    <message>
        <source>延迟</source>
        <translation>Delay</translation>
    </message>
    <message>
        <source>参数保护倒计时</source>
        <translation>Write unlock countdown</translation>
    </message>
    <message>
        <source>寄存器地址</source>
        <translation>Register address</translation>
    </message>
    <message>
        <source>数据</source>
        <translation>Data</translation>
    </message>
    <message>
        <source>%1 必须在 0 到 %2 之间。</source>
        <translation>%1 must be between 0 and %2.</translation>
    </message>
    <message>
        <source>型号:</source>
        <translation>Model:</translation>
    </message>
    <message>
        <source>地址:%lld</source>
        <translation>Address:%lld</translation>
    </message>
    <message>
        <source>波特率:%lld</source>
        <translation>Baud:%lld</translation>
    </message>
    <message>
        <source>波特率:?</source>
        <translation>Baud:?</translation>
    </message>
    <message>
        <source>校验:无</source>
        <translation>Parity:none</translation>
    </message>
    <message>
        <source>校验:奇</source>
        <translation>Parity:odd</translation>
    </message>
    <message>
        <source>校验:偶</source>
        <translation>Parity:even</translation>
    </message>
    <message>
        <source>校验:?</source>
        <translation>Parity:?</translation>
    </message>
    <message>
        <source>发送:%lld</source>
        <translation>Sent:%lld</translation>
    </message>
    <message>
        <source>  收到:%lld</source>
        <translation>  Recv:%lld</translation>
    </message>
    <message>
        <source>完成</source>
        <translation>Done</translation>
    </message>
    <message>
        <source>未应答</source>
        <translation>No answer</translation>
    </message>
    <message>
        <source>应答被拒绝：</source>
        <translation>Rejected: </translation>
    </message>
    <message>
        <source>解锁值</source>
        <translation>unlock value</translation>
    </message>
    <message>
        <source>串口断开</source>
        <translation>Port lost</translation>
    </message>
    <message>
        <source>串口忙，未发送</source>
        <translation>Port busy, not sent</translation>
    </message>
    <message>
        <source>应答无效</source>
        <translation>Bad answer</translation>
    </message>
    <message>
        <source>，数据未更新</source>
        <translation>; not updated</translation>
    </message>
    <message>
        <source>寄存器</source>
        <translation>Reg </translation>
    </message>
    <message>
        <source> 写入</source>
        <translation> = </translation>
    </message>
    <message>
        <source> 未读回</source>
        <translation> unverified</translation>
    </message>
    <message>
        <source> 读回</source>
        <translation> read </translation>
    </message>
    <message>
        <source>确定要恢复出厂默认值吗？
模块的地址、通讯参数和继电器设置都将回到出厂值。</source>
        <translation>Restore the factory defaults?
The module's address, line settings and relay rules all go back to their factory values.</translation>
    </message>
    <message>
        <source>确定要校准清0吗？
各输入通道的当前值将被当作零点。</source>
        <translation>Run the zero calibration?
The present value of every input becomes its zero.</translation>
    </message>
    <message>
        <source>参数写入尚未完成，确定要关闭窗口吗？</source>
        <translation>Writing the settings has not finished. Close the window anyway?</translation>
    </message>
    <message>
        <source>维护命令需要解锁值，未发送任何命令。</source>
        <translation>A maintenance command needs the unlock value; no command was sent.</translation>
    </message>
    <message>
        <source>模块现为 地址%1、%2、%3</source>
        <translation>Now at addr %1, %2, %3</translation>
    </message>
    <message>
        <source>无校验</source>
        <translation>no parity</translation>
    </message>
    <message>
        <source>奇校验</source>
        <translation>odd parity</translation>
    </message>
    <message>
        <source>偶校验</source>
        <translation>even parity</translation>
    </message>
    <message>
        <source>%1 连接的是 Modbus TCP 网关 %2：网关的串口保持 %3，改参数后将无法通过它与模块通讯。请在网关的端口设置中同时修改波特率和校验。</source>
        <translation>%1 is a Modbus TCP gateway, %2: the gateway's serial port stays at %3, so after the change the module could not be reached through it. Change the rate and parity in the gateway's port settings together with the module's.</translation>
    </message>
    <message>
        <source>%1 连接的是原始 TCP 线路 %2：设备服务器的串口保持 %3，改参数后将无法通过它与模块通讯。请在设备服务器的端口设置中同时修改波特率和校验，或改用 rfc2217:// 端口。</source>
        <translation>%1 is a raw TCP line, %2: the device server's serial port stays at %3, so after the change the module could not be reached through it. Change the rate and parity in the device server's port settings together with the module's, or use an rfc2217:// port, which sets them from here.</translation>
    </message>
    <message>
        <source>是否仍然写入？</source>
        <translation>Write anyway?</translation>
    </message>
    <message>
        <source>未写入任何参数</source>
        <translation>Nothing was written</translation>
    </message>
    <message>
        <source>正在检查新地址%1是否空闲…</source>
        <translation>Checking that the new address %1 is free…</translation>
    </message>
    <message>
        <source>无法检查新地址%1是否空闲，未写入任何参数</source>
        <translation>Could not check that the new address %1 is free; nothing was written</translation>
    </message>
    <message>
        <source>新地址%1已有模块应答（%2），未写入任何参数。请另选新地址。</source>
        <translation>Something already answers at the new address %1 (%2); nothing was written. Choose another new address.</translation>
    </message>
    <message>
        <source>正在查找模块…</source>
        <translation>Looking for the module…</translation>
    </message>
    <message>
        <source>（写入的是 %1）</source>
        <translation>(written: %1)</translation>
    </message>
    <message>
        <source>模块未采用新参数，仍在原参数下应答</source>
        <translation>The module did not take the new parameters: it still answers at the old ones</translation>
    </message>
    <message>
        <source>模块已不在原参数下应答，应已改为 %1，本线路无法改变波特率和校验：请将设备服务器的串口设为 %2，再重新连接。</source>
        <translation>The module no longer answers at the old parameters and has presumably moved to %1, which this line cannot follow: set the device server's serial port to %2, then reconnect.</translation>
    </message>
    <message>
        <source>模块已不在原参数下应答，应已改为 %1</source>
        <translation>The module no longer answers at the old parameters and has presumably moved to %1</translation>
    </message>
    <message>
        <source>在新参数（%1）和原参数下均未找到模块，可用“查找模块…”查找。</source>
        <translation>The module answers neither at the new parameters (%1) nor at the old ones; “Find modules…” can look for it.</translation>
    </message>
    <message>
        <source>是否按新参数重新连接？</source>
        <translation>Reconnect there?</translation>
    </message>
    <message>
        <source>串口打开失败，未读取</source>
        <translation>Open failed, not read</translation>
    </message>
    <message>
        <source>打开记录失败：</source>
        <translation>Could not open the recording: </translation>
    </message>
    <message>
        <source>线路设置有误：</source>
        <translation>Bad line setting: </translation>
    </message>
    <message>
        <source>无法开始记录：</source>
        <translation>Could not start recording: </translation>
    </message>
    <message>
        <source>记录已停止：%1。采样继续进行。</source>
        <translation>Recording stopped: %1. Sampling goes on.</translation>
    </message>
    <message>
        <source>记录-</source>
        <translation>recording-</translation>
    </message>
    <message>
        <source>开始记录</source>
        <translation>Start recording</translation>
    </message>
    <message>
        <source>查找模块…</source>
        <translation>Find modules…</translation>
    </message>
    <message>
        <source>保存配置…</source>
        <translation>Save settings…</translation>
    </message>
    <message>
        <source>载入配置…</source>
        <translation>Load settings…</translation>
    </message>
    <message>
        <source>尚未完整读取模块的参数，无法保存配置。请先按“读  取”。</source>
        <translation>The module's settings have not all been read, so there is nothing to save. Press "Read" first.</translation>
    </message>
    <message>
        <source>配置已保存</source>
        <translation>Settings saved</translation>
    </message>
    <message>
        <source>尚未完整读取模块的参数，无法与配置文件比较。请先按“读  取”。</source>
        <translation>The module's settings have not all been read, so the file cannot be compared. Press "Read" first.</translation>
    </message>
    <message>
        <source>除通讯参数外，模块与配置文件相同，未写入任何参数。</source>
        <translation>Apart from the line settings the module matches the file; nothing was written.</translation>
    </message>
    <message>
        <source>模块与配置文件相同，无需写入。</source>
        <translation>The module matches the file; nothing to write.</translation>
    </message>
    <message>
        <source>文件过大，不是配置文件</source>
        <translation>the file is too large for a settings file</translation>
    </message>
    <message>
        <source>配置保存失败：</source>
        <translation>Saving the settings failed: </translation>
    </message>
    <message>
        <source>无法读取配置文件：%1。未写入任何参数。</source>
        <translation>Cannot read the settings file: %1. Nothing was written.</translation>
    </message>
    <message>
        <source>配置文件无效，未写入任何参数。</source>
        <translation>The settings file is not valid; nothing was written.</translation>
    </message>
    <message>
        <source>配置文件的通讯参数与模块不同：
模块：%1
文件：%2
是否也写入通讯参数？写入后模块将改用文件中的地址和通讯参数。</source>
        <translation>The file's line settings differ from the module's:
module: %1
file: %2
Write the line settings too? The module then answers at the file's address and line settings.</translation>
    </message>
    <message>
        <source>以下 %1 个寄存器与配置文件不同，将被写入：</source>
        <translation>These %1 registers differ from the file and will be written:</translation>
    </message>
    <message>
        <source>写入前先将参数保护倒计时设为 %1 秒。</source>
        <translation>The write unlock countdown is set to %1 s first.</translation>
    </message>
    <message>
        <source>是否写入？</source>
        <translation>Write them?</translation>
    </message>
    <message>
        <source>地址%1、%2、%3</source>
        <translation>address %1, %2, %3</translation>
    </message>
    <message>
        <source>地址、校验和波特率代码</source>
        <translation>address, parity and baud code</translation>
    </message>
    <message>
        <source>波特率</source>
        <translation>baud rate</translation>
    </message>
    <message>
        <source>继电器</source>
        <translation>relay </translation>
    </message>
    <message>
        <source>寄存器%1（%2）：%3 → %4</source>
        <translation>register %1 (%2): %3 → %4</translation>
    </message>
    <message>
        <source>模块配置 (*.json)</source>
        <translation>Module settings (*.json)</translation>
    </message>
    <message>
        <source>模块配置-</source>
        <translation>module-settings-</translation>
    </message>
    <message>
        <source>保存配置</source>
        <translation>Save settings</translation>
    </message>
    <message>
        <source>载入配置</source>
        <translation>Load settings</translation>
    </message>
    <message>
        <source>%1 不是 0 到 65535 之间的数（十进制或 0x 开头的十六进制）</source>
        <translation>%1 is not a number from 0 to 65535 (decimal, or hex starting with 0x)</translation>
    </message>
    <message>
        <source>、</source>
        <translation>, </translation>
    </message>
    <message>
        <source>发送到：%1</source>
        <translation>Goes to: %1</translation>
    </message>
    <message>
        <source>回显与请求不符</source>
        <translation>echo differs from the request</translation>
    </message>
    <message>
        <source>地址无效，未发送</source>
        <translation>Invalid address, not sent</translation>
    </message>
    <message>
        <source>型号和参数保护倒计时</source>
        <translation>model number and countdown</translation>
    </message>
    <message>
        <source>寄存器16的地址%1无效</source>
        <translation>Reg 16 address %1 invalid</translation>
    </message>
    <message>
        <source>未设置解锁值：请把 %1 设为模块的解锁值（0 到 65535，十进制或 0x 开头的十六进制）</source>
        <translation>the unlock value is not set: set %1 to the module's unlock value (0 to 65535, decimal, or hex starting with 0x)</translation>
    </message>
    <message>
        <source>未读取：</source>
        <translation>Not read: </translation>
    </message>
    <message>
        <source>继电器设置</source>
        <translation>relay rules</translation>
    </message>
    <message>
        <source>请选择新地址（1 到 247）。</source>
        <translation>Choose a new address (1 to 247).</translation>
    </message>
    <message>
        <source>通讯参数和型号名称</source>
        <translation>communication parameters and model name</translation>
    </message>
    <message>
        <source>：</source>
        <translation>: </translation>
    </message>
    <message>
        <source>地址%1不是 1 到 247 之间的模块地址，配置未保存。</source>
        <translation>Address %1 is not a module address from 1 to 247; the settings were not saved.</translation>
    </message>
    <message>
        <source>通讯参数不是模块所用的波特率和校验，配置未保存。</source>
        <translation>The line settings are no rate and parity the module uses; the settings were not saved.</translation>
    </message>
    <message>
        <source>总线监视…</source>
        <translation>Line Monitor…</translation>
    </message>
    <message>
        <source>串口正在被总线监视使用，请先停止总线监视再开始采样。</source>
        <translation>The port is in use by the line monitor: stop it first, then start sampling.</translation>
    </message>
    <message>
        <source>串口正在被总线监视使用，请先停止总线监视再设置参数。</source>
        <translation>The port is in use by the line monitor: stop it first, then set parameters.</translation>
    </message>
</context>
</TS>
