<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>TarnelDriver</name>
    <message>
        <source>the database was encrypted, but cannot be opened: %1</source>
        <translation>数据库已加密, 但无法打开: %1</translation>
    </message>
    <message>
        <source>the database was decrypted, but cannot be opened: %1</source>
        <translation>数据库已解密, 但无法打开: %1</translation>
    </message>
    <message>
        <source>the database is not open</source>
        <translation>数据库未打开</translation>
    </message>
    <message>
        <source>the password cannot be changed inside a transaction</source>
        <translation>事务进行中, 无法更改密码</translation>
    </message>
    <message>
        <source>the database is open read-only</source>
        <translation>数据库以只读方式打开</translation>
    </message>
    <message>
        <source>the new password is empty</source>
        <translation>新密码为空</translation>
    </message>
    <message>
        <source>the password cannot be changed while statements prepared outside the driver are open</source>
        <translation>驱动程序之外准备的语句尚未关闭, 无法更改密码</translation>
    </message>
    <message>
        <source>%1; the database cannot be opened again: %2</source>
        <translation>%1; 无法再次打开数据库: %2</translation>
    </message>
    <message>
        <source>the password was changed, but the database cannot be opened again: %1</source>
        <translation>密码已更改, 但无法再次打开数据库: %1</translation>
    </message>
    <message>
        <source>unknown connect option: %1</source>
        <translation>未知的连接选项: %1</translation>
    </message>
    <message>
        <source>malformed connect option (not an option name)</source>
        <translation>连接选项格式错误 (不是选项名)</translation>
    </message>
    <message>
        <source>connect option %1 needs a value</source>
        <translation>连接选项 %1 需要一个值</translation>
    </message>
    <message>
        <source>connect option %1 takes no value</source>
        <translation>连接选项 %1 不接受值</translation>
    </message>
    <message>
        <source>invalid value for connect option %1: %2 (milliseconds expected)</source>
        <translation>连接选项 %1 的值无效: %2 (应为毫秒数)</translation>
    </message>
    <message>
        <source>invalid value for connect option %1: %2 (a cache size expected)</source>
        <translation>连接选项 %1 的值无效: %2 (应为缓存大小)</translation>
    </message>
    <message>
        <source>QSQLITE_CREATE_KEY and QSQLITE_REMOVE_KEY cannot be used together</source>
        <translation>QSQLITE_CREATE_KEY 和 QSQLITE_REMOVE_KEY 不能同时使用</translation>
    </message>
    <message>
        <source>%1 cannot be used with %2</source>
        <translation>%1 不能与 %2 同时使用</translation>
    </message>
    <message>
        <source>%1 needs a password</source>
        <translation>%1 需要密码</translation>
    </message>
    <message>
        <source>%1=%2 needs a password</source>
        <translation>%1=%2 需要密码</translation>
    </message>
    <message>
        <source>the statement cannot be compiled: %1 (its text is not shown: it may hold a password)</source>
        <translation>无法编译该语句: %1 (不显示其文本: 其中可能含有密码)</translation>
    </message>
    <message>
        <source>PRAGMA rekey needs the new password as its value</source>
        <translation>PRAGMA rekey 需要以新密码作为其值</translation>
    </message>
    <message>
        <source>only the main database can be re-keyed</source>
        <translation>只能更改主数据库的密码</translation>
    </message>
    <message>
        <source>invalid value for connect option %1 (%2 expected)</source>
        <translation>连接选项 %1 的值无效 (应为%2)</translation>
    </message>
    <message>
        <source>1, 2, 3 or 4</source>
        <translation>1, 2, 3 或 4</translation>
    </message>
    <message>
        <source>a power of two from 512 to 65536</source>
        <translation>512 到 65536 之间的 2 的幂</translation>
    </message>
    <message>
        <source>a number of iterations, at least 1</source>
        <translation>迭代次数, 至少为 1</translation>
    </message>
    <message>
        <source>HMAC_SHA1, HMAC_SHA256 or HMAC_SHA512</source>
        <translation>HMAC_SHA1, HMAC_SHA256 或 HMAC_SHA512</translation>
    </message>
    <message>
        <source>PBKDF2_HMAC_SHA1, PBKDF2_HMAC_SHA256 or PBKDF2_HMAC_SHA512</source>
        <translation>PBKDF2_HMAC_SHA1, PBKDF2_HMAC_SHA256 或 PBKDF2_HMAC_SHA512</translation>
    </message>
    <message>
        <source>ON or OFF</source>
        <translation>ON 或 OFF</translation>
    </message>
    <message>
        <source>a multiple of 16 from 0 to 96</source>
        <translation>0 到 96 之间 16 的倍数</translation>
    </message>
    <message>
        <source>x&apos;&lt;32 hexadecimal digits&gt;&apos;</source>
        <translation>x&apos;&lt;32 位十六进制数字&gt;&apos;</translation>
    </message>
    <message>
        <source>the QSQLITE_CIPHER_... and QSQLITE_KDF_ITER options need a password</source>
        <translation>QSQLITE_CIPHER_... 和 QSQLITE_KDF_ITER 选项需要密码</translation>
    </message>
    <message>
        <source>the cipher settings of the connect options do not fit together: %1</source>
        <translation>连接选项中的加密设置相互矛盾: %1</translation>
    </message>
    <message>
        <source>wrong password, or the file uses settings other than SQLCipher&apos;s defaults; if so, tell them with the connect options %1</source>
        <translation>密码错误, 或者该文件使用的不是 SQLCipher 的默认设置; 如果是后者, 请用连接选项 %1 指定这些设置</translation>
    </message>
    <message>
        <source>the file is a symbolic link, which QSQLITE_OPEN_NOFOLLOW refuses</source>
        <translation>该文件是符号链接, QSQLITE_OPEN_NOFOLLOW 拒绝打开它</translation>
    </message>
    <message>
        <source>a Qt resource can only be opened with QSQLITE_OPEN_READONLY</source>
        <translation>Qt 资源只能用 QSQLITE_OPEN_READONLY 打开</translation>
    </message>
    <message>
        <source>an encrypted database cannot be named by a file: URI; give its path</source>
        <translation>加密数据库不能用 file: URI 指定; 请给出其路径</translation>
    </message>
</context>
<context>
    <name>tarnel</name>
    <message>
        <source>out of memory</source>
        <translation>内存不足</translation>
    </message>
    <message>
        <source>internal error</source>
        <translation>内部错误</translation>
    </message>
    <message>
        <source>the cipher VFS cannot be registered</source>
        <translation>无法注册加密 VFS</translation>
    </message>
    <message>
        <source>an encrypted database needs a file on disk</source>
        <translation>加密数据库需要磁盘上的文件</translation>
    </message>
    <message>
        <source>cannot open %1: %2</source>
        <translation>无法打开 %1: %2</translation>
    </message>
    <message>
        <source>cannot encrypt %1: %2</source>
        <translation>无法加密 %1: %2</translation>
    </message>
    <message>
        <source>cannot decrypt %1: %2</source>
        <translation>无法解密 %1: %2</translation>
    </message>
    <message>
        <source>cannot re-key %1: %2</source>
        <translation>无法更改 %1 的密码: %2</translation>
    </message>
    <message>
        <source>the file was encrypted, but flushing its directory failed (%1), so a crash may still bring back the old file</source>
        <translation>文件已加密, 但刷新其所在目录失败 (%1), 系统崩溃后仍可能恢复为旧文件</translation>
    </message>
    <message>
        <source>the file was decrypted, but flushing its directory failed (%1), so a crash may still bring back the old file</source>
        <translation>文件已解密, 但刷新其所在目录失败 (%1), 系统崩溃后仍可能恢复为旧文件</translation>
    </message>
    <message>
        <source>the file was re-keyed, but flushing its directory failed (%1), so a crash may still bring back the old file</source>
        <translation>文件密码已更改, 但刷新其所在目录失败 (%1), 系统崩溃后仍可能恢复为旧文件</translation>
    </message>
    <message>
        <source>the file is empty, not an encrypted database</source>
        <translation>文件为空, 不是加密数据库</translation>
    </message>
    <message>
        <source>the file is too short to be a database (%1 bytes)</source>
        <translation>文件太短, 不可能是数据库 (%1 字节)</translation>
    </message>
    <message>
        <source>the size of the file cannot be read</source>
        <translation>无法读取文件大小</translation>
    </message>
    <message>
        <source>the file is shorter than its header says</source>
        <translation>文件比其文件头所记录的短</translation>
    </message>
    <message>
        <source>the database is locked by another connection</source>
        <translation>数据库被另一个连接锁定</translation>
    </message>
    <message>
        <source>not a plain SQLite database (it may be encrypted already)</source>
        <translation>不是未加密的 SQLite 数据库 (可能已经加密)</translation>
    </message>
    <message>
        <source>the database is not encrypted</source>
        <translation>数据库未加密</translation>
    </message>
    <message>
        <source>the cipher cannot be set up</source>
        <translation>无法初始化加密算法</translation>
    </message>
    <message>
        <source>page %1 failed authentication: the file is damaged or was altered</source>
        <translation>第 %1 页未通过认证: 文件已损坏或被篡改</translation>
    </message>
    <message>
        <source>the cipher failed</source>
        <translation>加密算法出错</translation>
    </message>
    <message>
        <source>a worker failed</source>
        <translation>工作线程出错</translation>
    </message>
    <message>
        <source>the new file was not opened through the cipher</source>
        <translation>新文件未经加密层打开</translation>
    </message>
    <message>
        <source>no space left on the device for the new copy of the database</source>
        <translation>设备空间不足, 无法写入数据库的新副本</translation>
    </message>
    <message>
        <source>the new file is incomplete</source>
        <translation>新文件不完整</translation>
    </message>
    <message>
        <source>the new file does not read back: %1</source>
        <translation>无法读回新文件: %1</translation>
    </message>
    <message>
        <source>out of memory (no random numbers)</source>
        <translation>内存不足 (无法获取随机数)</translation>
    </message>
    <message>
        <source>the key cannot be derived</source>
        <translation>无法派生密钥</translation>
    </message>
    <message>
        <source>the file has %1 hard links, and the other names would keep its old contents</source>
        <translation>该文件有 %1 个硬链接, 其他名称会保留旧内容</translation>
    </message>
    <message>
        <source>the file has 2 hard links, and the other name would keep its old contents</source>
        <translation>该文件有 2 个硬链接, 另一个名称会保留旧内容</translation>
    </message>
    <message>
        <source>no such file</source>
        <translation>文件不存在</translation>
    </message>
    <message>
        <source>it is a directory</source>
        <translation>这是一个目录</translation>
    </message>
    <message>
        <source>not a regular file</source>
        <translation>不是普通文件</translation>
    </message>
    <message>
        <source>the file is read-only</source>
        <translation>文件为只读</translation>
    </message>
    <message>
        <source>its directory is read-only (the new file is written beside the old one)</source>
        <translation>其所在目录为只读 (新文件要写在旧文件旁边)</translation>
    </message>
    <message>
        <source>cannot pick a name for the new file</source>
        <translation>无法为新文件选取名称</translation>
    </message>
    <message>
        <source>cannot create the new file beside it: %1</source>
        <translation>无法在其旁边创建新文件: %1</translation>
    </message>
    <message>
        <source>cannot create the new file beside it: no free name found</source>
        <translation>无法在其旁边创建新文件: 找不到可用的名称</translation>
    </message>
    <message>
        <source>cannot allocate the new file: %1</source>
        <translation>无法为新文件分配空间: %1</translation>
    </message>
    <message>
        <source>cannot write the new file: %1</source>
        <translation>无法写入新文件: %1</translation>
    </message>
    <message>
        <source>cannot flush the new file: %1</source>
        <translation>无法刷新新文件: %1</translation>
    </message>
    <message>
        <source>cannot set the mode of the new file: %1</source>
        <translation>无法设置新文件的权限: %1</translation>
    </message>
    <message>
        <source>cannot open it to replace it: %1</source>
        <translation>无法打开它以进行替换: %1</translation>
    </message>
    <message>
        <source>the database is in use by another program</source>
        <translation>数据库正被另一个程序使用</translation>
    </message>
    <message>
        <source>cannot rename the new file over it: %1</source>
        <translation>无法将新文件重命名以替换它: %1</translation>
    </message>
    <message>
        <source>the new file cannot be given the owner and group of the old one (%1)</source>
        <translation>无法使新文件具有旧文件的所有者和组 (%1)</translation>
    </message>
    <message>
        <source>the new file cannot be given the access rules of the old one (%1)</source>
        <translation>无法使新文件具有旧文件的访问规则 (%1)</translation>
    </message>
    <message>
        <source>another program put a different file at its name while the operation ran; that file is left as it is</source>
        <translation>操作进行期间另一个程序在该名称处放入了另一个文件; 该文件保持原样</translation>
    </message>
    <message>
        <source>the page size must be a power of two from 512 to 65536</source>
        <translation>页大小必须是 512 到 65536 之间的 2 的幂</translation>
    </message>
    <message>
        <source>the number of key derivation iterations must be at least 1</source>
        <translation>密钥派生的迭代次数至少为 1</translation>
    </message>
    <message>
        <source>the reserved bytes per page cannot hold the IV and the HMAC</source>
        <translation>每页的保留字节容纳不下 IV 和 HMAC</translation>
    </message>
    <message>
        <source>the plaintext header size must be a multiple of 16, smaller than a page</source>
        <translation>明文头的大小必须是 16 的倍数, 且小于一页</translation>
    </message>
    <message>
        <source>the page size leaves SQLite too little of a page beside the reserve</source>
        <translation>除去保留字节后, 页大小留给 SQLite 的空间太少</translation>
    </message>
    <message>
        <source>wrong password, or the file uses settings other than SQLCipher&apos;s defaults</source>
        <translation>密码错误, 或者该文件使用的不是 SQLCipher 的默认设置</translation>
    </message>
    <message>
        <source>cannot migrate %1 to version 4: %2</source>
        <translation>无法将 %1 迁移到版本 4: %2</translation>
    </message>
    <message>
        <source>the file was migrated to version 4, but flushing its directory failed (%1), so a crash may still bring back the old file</source>
        <translation>文件已迁移到版本 4, 但刷新其目录失败 (%1), 因此崩溃后仍可能恢复旧文件</translation>
    </message>
    <message>
        <source>the KEY of an ATTACH must be a string or blob literal, NULL, or a bound text or blob value</source>
        <translation>ATTACH 的 KEY 必须是字符串或 blob 字面量, NULL, 或者绑定的文本或 blob 值</translation>
    </message>
    <message>
        <source>the ATTACH statement cannot be read</source>
        <translation>无法解析该 ATTACH 语句</translation>
    </message>
    <message>
        <source>the keys of the main database cannot be derived</source>
        <translation>无法派生主数据库的密钥</translation>
    </message>
    <message>
        <source>the values bound to the ATTACH statement cannot be read</source>
        <translation>无法读取绑定到该 ATTACH 语句的值</translation>
    </message>
    <message>
        <source>the database file was replaced while this connection had it open: open it again</source>
        <translation>此连接打开数据库文件期间该文件已被替换: 请重新打开</translation>
    </message>
    <message>
        <source>the file keeps its header in the clear and its salt elsewhere: the salt and the plaintext header size must be given</source>
        <translation>该文件的文件头为明文, 盐值保存在别处: 必须提供盐值和明文头的大小</translation>
    </message>
    <message>
        <source>unsupported cipher scheme: %1</source>
        <translation>不支持的加密方案: %1</translation>
    </message>
    <message>
        <source>not an error</source>
        <translation>没有错误</translation>
    </message>
    <message>
        <source>SQL logic error</source>
        <translation>SQL 逻辑错误</translation>
    </message>
    <message>
        <source>unknown error</source>
        <translation>未知错误</translation>
    </message>
    <message>
        <source>access permission denied</source>
        <translation>访问权限被拒绝</translation>
    </message>
    <message>
        <source>query aborted</source>
        <translation>查询已中止</translation>
    </message>
    <message>
        <source>database is locked</source>
        <translation>数据库已被锁定</translation>
    </message>
    <message>
        <source>database table is locked</source>
        <translation>数据库表已被锁定</translation>
    </message>
    <message>
        <source>attempt to write a readonly database</source>
        <translation>试图写入只读数据库</translation>
    </message>
    <message>
        <source>interrupted</source>
        <translation>已中断</translation>
    </message>
    <message>
        <source>disk I/O error</source>
        <translation>磁盘 I/O 错误</translation>
    </message>
    <message>
        <source>database disk image is malformed</source>
        <translation>数据库磁盘映像格式错误</translation>
    </message>
    <message>
        <source>unknown operation</source>
        <translation>未知操作</translation>
    </message>
    <message>
        <source>database or disk is full</source>
        <translation>数据库或磁盘已满</translation>
    </message>
    <message>
        <source>unable to open database file</source>
        <translation>无法打开数据库文件</translation>
    </message>
    <message>
        <source>locking protocol</source>
        <translation>锁协议错误</translation>
    </message>
    <message>
        <source>database schema has changed</source>
        <translation>数据库架构已更改</translation>
    </message>
    <message>
        <source>string or blob too big</source>
        <translation>字符串或 blob 过大</translation>
    </message>
    <message>
        <source>constraint failed</source>
        <translation>违反约束</translation>
    </message>
    <message>
        <source>datatype mismatch</source>
        <translation>数据类型不匹配</translation>
    </message>
    <message>
        <source>bad parameter or other API misuse</source>
        <translation>参数错误或 API 使用不当</translation>
    </message>
    <message>
        <source>large file support is disabled</source>
        <translation>大文件支持已禁用</translation>
    </message>
    <message>
        <source>authorization denied</source>
        <translation>授权被拒绝</translation>
    </message>
    <message>
        <source>column index out of range</source>
        <translation>列索引超出范围</translation>
    </message>
    <message>
        <source>file is not a database</source>
        <translation>文件不是数据库</translation>
    </message>
    <message>
        <source>notification message</source>
        <translation>通知消息</translation>
    </message>
    <message>
        <source>warning message</source>
        <translation>警告消息</translation>
    </message>
    <message>
        <source>another row available</source>
        <translation>还有下一行</translation>
    </message>
    <message>
        <source>no more rows available</source>
        <translation>没有更多行</translation>
    </message>
    <message>
        <source>abort due to ROLLBACK</source>
        <translation>因 ROLLBACK 而中止</translation>
    </message>
    <message>
        <source>%1 (%2)</source>
        <translation>%1 (%2)</translation>
    </message>
    <message>
        <source>the cipher failed (%1)</source>
        <translation>加密算法出错 (%1)</translation>
    </message>
    <message>
        <source>page %1 is incomplete: the file was cut short</source>
        <translation>第 %1 页不完整: 文件被截断</translation>
    </message>
    <message>
        <source>write not aligned to the page size of an encrypted database</source>
        <translation>写入未与加密数据库的页大小对齐</translation>
    </message>
    <message>
        <source>an encrypted database needs page size %1 and at least %2 reserved bytes per page</source>
        <translation>加密数据库需要页大小为 %1, 且每页至少有 %2 个保留字节</translation>
    </message>
    <message>
        <source>unexpected write to a WAL file</source>
        <translation>对 WAL 文件的意外写入</translation>
    </message>
    <message>
        <source>WAL frame %1 failed authentication: the file is damaged or was altered</source>
        <translation>WAL 第 %1 帧未通过认证: 文件已损坏或被篡改</translation>
    </message>
    <message>
        <source>unexpected read of a WAL file</source>
        <translation>对 WAL 文件的意外读取</translation>
    </message>
    <message>
        <source>PRAGMA %1 is not supported by this engine</source>
        <translation>此引擎不支持 PRAGMA %1</translation>
    </message>
    <message>
        <source>PRAGMA %1: %2</source>
        <translation>PRAGMA %1: %2</translation>
    </message>
    <message>
        <source>PRAGMA %1: invalid value</source>
        <translation>PRAGMA %1: 值无效</translation>
    </message>
    <message>
        <source>PRAGMA %1 cannot be changed on this database: it is %2, fixed by the file&apos;s format</source>
        <translation>此数据库的 PRAGMA %1 不能更改: 它是 %2, 由文件格式决定</translation>
    </message>
    <message>
        <source>a file: URI that names another VFS would bypass the cipher</source>
        <translation>指定其他 VFS 的 file: URI 会绕过加密</translation>
    </message>
    <message>
        <source>the file name must be a string literal, a name or a bound value where the file is encrypted</source>
        <translation>文件被加密时, 文件名必须是字符串字面量、名称或绑定值</translation>
    </message>
    <message>
        <source>cannot make the copy (%1)</source>
        <translation>无法生成副本 (%1)</translation>
    </message>
    <message>
        <source>cannot attach the database (%1)</source>
        <translation>无法附加数据库 (%1)</translation>
    </message>
    <message>
        <source>the file is not a plain SQLite database: if it is encrypted, give its password or PRAGMA key</source>
        <translation>该文件不是普通的 SQLite 数据库: 如果它已加密, 请给出其密码或使用 PRAGMA key</translation>
    </message>
    <message>
        <source>the file starts with another salt than the one given</source>
        <translation>文件开头的盐值与给出的不同</translation>
    </message>
    <message>
        <source>PRAGMA %1: the database has its key already; to give another, open it again</source>
        <translation>PRAGMA %1: 数据库已有密钥; 要使用其他密钥, 请重新打开它</translation>
    </message>
    <message>
        <source>PRAGMA %1 needs an encrypted database, read with its key</source>
        <translation>PRAGMA %1 需要一个用其密钥读取的加密数据库</translation>
    </message>
    <message>
        <source>PRAGMA %1 keys only the main database of a connection</source>
        <translation>PRAGMA %1 只能为连接的主数据库设置密钥</translation>
    </message>
    <message>
        <source>PRAGMA %1 needs a key of one or more characters</source>
        <translation>PRAGMA %1 需要至少一个字符的密钥</translation>
    </message>
    <message>
        <source>PRAGMA %1 needs a connection with a cache of its own, not a shared cache</source>
        <translation>PRAGMA %1 需要使用自己缓存的连接, 而不是共享缓存</translation>
    </message>
    <message>
        <source>PRAGMA %1 cannot be used while the database is in use (in a transaction, or in WAL mode once read)</source>
        <translation>数据库正在使用时 (在事务中, 或在 WAL 模式下读取之后) 不能使用 PRAGMA %1</translation>
    </message>
    <message>
        <source>permission denied: this user may neither read nor write the file</source>
        <translation>权限不足: 此用户既不能读也不能写该文件</translation>
    </message>
    <message>
        <source>permission denied: this user may not read the file</source>
        <translation>权限不足: 此用户不能读取该文件</translation>
    </message>
    <message>
        <source>permission denied: this user may not write the file</source>
        <translation>权限不足: 此用户不能写入该文件</translation>
    </message>
    <message>
        <source>PRAGMA %1 answers with several rows: read them with SELECT * FROM %2</source>
        <translation>PRAGMA %1 的结果有多行: 请用 SELECT * FROM %2 读取</translation>
    </message>
    <message>
        <source>PRAGMA %1 is deprecated and cannot be changed: this engine always uses %2</source>
        <translation>PRAGMA %1 已弃用且不能更改: 此引擎始终使用 %2</translation>
    </message>
    <message>
        <source>PRAGMA cipher_log writes to stderr or stdout only, not to a file named by a statement</source>
        <translation>PRAGMA cipher_log 只写入 stderr 或 stdout，不写入语句指定的文件</translation>
    </message>
    <message>
        <source>the journal of an interrupted transaction is damaged: record %1 %2; the database and its journal are left as they are</source>
        <translation>中断事务的日志已损坏: 第 %1 条记录%2; 数据库及其日志保持原样</translation>
    </message>
    <message>
        <source>is for another page size</source>
        <translation>属于另一种页面大小</translation>
    </message>
    <message>
        <source>is cut short</source>
        <translation>被截断</translation>
    </message>
    <message>
        <source>has no page number</source>
        <translation>没有页号</translation>
    </message>
    <message>
        <source>failed authentication</source>
        <translation>未通过认证</translation>
    </message>
    <message>
        <source>PRAGMA %1 needs an even number of hexadecimal digits</source>
        <translation>PRAGMA %1 需要偶数个十六进制数字</translation>
    </message>
    <message>
        <source>the database is empty: give its key with PRAGMA key</source>
        <translation>数据库是空的: 请用 PRAGMA key 给出其密钥</translation>
    </message>
</context>
</TS>
