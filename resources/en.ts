<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>BackupKikMessagesThread</name>
    <message>
        <source>IDS_BACKING_UP_KIK_MESSAGES</source>
        <translation>Backing up Kik messages...</translation>
    </message>
    <message>
        <source>IDS_SUC_BACKUP_%1_MESSAGES</source>
        <translation>Successfully backed up %1 messages.</translation>
    </message>
    <message>
        <source>%1 attachment or photo files could not be copied; today&apos;s log %2 names them.</source>
        <translation>%1 attachment or photo files could not be copied; today&apos;s log %2 names them.</translation>
    </message>
    <message>
        <source>Failed to write to the database %1: %2.</source>
        <translation>Failed to write to the database %1: %2.</translation>
    </message>
    <message>
        <source>The database &quot;%1&quot; was deleted or moved while the messages were written into it (%2): they were not kept.</source>
        <translation>The database &quot;%1&quot; was deleted or moved while the messages were written into it (%2): they were not kept.</translation>
    </message>
</context>
<context>
    <name>PasscodeDlg</name>
    <message>
        <source>IDS_PLEASE_ENTER_PASSWORD_TO_LOAD_BACKUP</source>
        <translation>This iTunes Backup is encrypted. Please enter password:</translation>
    </message>
    <message>
        <source>IDS_ENTER_PASSWORD</source>
        <translation>Enter password</translation>
    </message>
    <message>
        <source>IDS_PWD_IS_NULL</source>
        <translation>Password is required.</translation>
    </message>
    <message>
        <source>IDS_INVALID_PASSWORD</source>
        <translation>Invalid password.</translation>
    </message>
    <message>
        <source>Dialog</source>
        <translation>Dialog</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>LoadItunesBackupDlg</name>
    <message>
        <source>IDS_SELECT_AN_ITUNES_BACKUP_TO_LOAD</source>
        <translation>Please select an iTunes Backup to load.</translation>
    </message>
    <message>
        <source>IDS_CANT_FIND_ITUNES_BACKUP_ADD_OTHER</source>
        <translation>Can&apos;t find your iTunes Backup on the list? Please manually import it by clicking &lt;a href=&quot;#&quot;&gt;HERE&lt;/a&gt;.</translation>
    </message>
    <message>
        <source>IDS_LOAD_BK_EXISTS</source>
        <translation>This iTunes Backup has been listed on the left.</translation>
    </message>
    <message>
        <source>IDS_PLEASE_SELECT_ONE_ITUNES_BACKUP</source>
        <translation>Need to select an iTunes Backup to continue.</translation>
    </message>
    <message>
        <source>Can&apos;t find any backups. Please make a backup folder of your iPhone with idevicebackup2, or copy one from a Mac or PC, and import it by hand.</source>
        <translation>Can&apos;t find any backups. Please make a backup folder of your iPhone with idevicebackup2, or copy one from a Mac or PC, and import it by hand.</translation>
    </message>
    <message>
        <source>Dialog</source>
        <translation>Dialog</translation>
    </message>
    <message>
        <source>Load</source>
        <translation>Load</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Can&apos;t find any backups.</source>
        <translation>Can&apos;t find any backups.</translation>
    </message>
    <message>
        <source>Can&apos;t find any backups. If you are using MacOS 10.14 or above,  please click &lt;a href=&quot;%1&quot;&gt;HERE&lt;/a&gt;.</source>
        <translation>Can&apos;t find any backups. If you are using MacOS 10.14 or above,  please click &lt;a href=&quot;%1&quot;&gt;HERE&lt;/a&gt;.</translation>
    </message>
    <message>
        <source>load %1 error. %2</source>
        <translation>load %1 error. %2</translation>
    </message>
</context>
<context>
    <name>ItemModelMain</name>
    <message>
        <source>IDS_ROOT_DEVICE</source>
        <translation>Devices</translation>
    </message>
    <message>
        <source>IDS_ROOT_LOCALDB</source>
        <translation>Local Databases</translation>
    </message>
</context>
<context>
    <name>ExportMessagesThread</name>
    <message>
        <source>IDS_EXPORTING_MESSAGES_TO_FILE</source>
        <translation>Exporting Messages...</translation>
    </message>
    <message>
        <source>IDS_SUC_EXPORT_%1_MMS</source>
        <translation>Successfully exported %1 Messages.</translation>
    </message>
    <message>
        <source>Messages: %1/%2</source>
        <translation>Messages: %1/%2</translation>
    </message>
    <message>
        <source>Failed to write into the folder %1: %2</source>
        <translation>Failed to write into the folder %1: %2</translation>
    </message>
    <message>
        <source>Failed to write the file %1: %2</source>
        <translation>Failed to write the file %1: %2</translation>
    </message>
</context>
<context>
    <name>KikMsgPrinter</name>
    <message>
        <source>IDS_PRINT_MESSAGES</source>
        <translation>Print Messages</translation>
    </message>
    <message>
        <source>%1 already exists. Do you want to replace it?</source>
        <translation>%1 already exists. Do you want to replace it?</translation>
    </message>
</context>
<context>
    <name>IOSLoadKikFromiTunesThread</name>
    <message>
        <source>IDS_LOADING_ITUNES_BACKUP</source>
        <translation>Loading data from iTunes Backup...</translation>
    </message>
    <message>
        <source>IDS_CACHING_BACKUP_FILE_%1</source>
        <translation>Loading %1...</translation>
    </message>
</context>
<context>
    <name>IOSRestoreKikMsgThread</name>
    <message>
        <source>IDS_RESTORING_KIK_MSG_TO_IOS</source>
        <translation>Transferring messages to iPhone...</translation>
    </message>
    <message>
        <source>The metadata template :res/ios_meta_cache_demo.plist is missing or damaged.</source>
        <translation>The metadata template :res/ios_meta_cache_demo.plist is missing or damaged.</translation>
    </message>
</context>
<context>
    <name>IOSLoadKikMessagesThread</name>
    <message>
        <source>IDS_LOADING_IOS_KIK</source>
        <translation>Loading Kik data from iPhone...</translation>
    </message>
</context>
<context>
    <name>IOSKikDb</name>
    <message>
        <source>Kik&apos;s store %1 is damaged: %2 is not a table.</source>
        <translation>Kik&apos;s store %1 is damaged: %2 is not a table.</translation>
    </message>
</context>
<context>
    <name>KikLocalDb</name>
    <message>
        <source>The database &quot;%1&quot; is no longer there: its folder %2 was deleted or moved.</source>
        <translation>The database &quot;%1&quot; is no longer there: its folder %2 was deleted or moved.</translation>
    </message>
</context>
<context>
    <name>ExportMessagesPdf</name>
    <message>
        <source>Failed to create the PDF file %1.</source>
        <translation>Failed to create the PDF file %1.</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>There are no messages to write.</source>
        <translation>There are no messages to write.</translation>
    </message>
    <message>
        <source>Messages: 0</source>
        <translation>Messages: 0</translation>
    </message>
    <message>
        <source>Messages: %1</source>
        <translation>Messages: %1</translation>
    </message>
    <message>
        <source>IDS_CAN_NOT_FOUND_AND_MESSAGES</source>
        <translation>Can&apos;t find any Message.</translation>
    </message>
    <message>
        <source>IDS_CAN_NOT_FOUNDSMS_KEYWORD_%0</source>
        <translation>Find no Message with keyword %1.</translation>
    </message>
    <message>
        <source>IDS_CAN_NOT_FOUNDCONTACT_KEYWORD_%0</source>
        <translation>Find no contact with keyword %1.</translation>
    </message>
    <message>
        <source>IDS_SEL_EXPORT_MESSAGES_PATH</source>
        <translation>Please select Save Path for messages.</translation>
    </message>
    <message>
        <source>IDS_MI_BACKUP_SEL</source>
        <translation>Backup selected Messages</translation>
    </message>
    <message>
        <source>IDS_MI_BACKUP_CHAT</source>
        <translation>Backup Messages with this Contact</translation>
    </message>
    <message>
        <source>IDS_MI_BACKUP_ALL</source>
        <translation>Backup Messages</translation>
    </message>
    <message>
        <source>IDS_MI_BACKUP_TOOLBAR</source>
        <translation>Backup Messages</translation>
    </message>
    <message>
        <source>IDS_MI_I2I_SEL</source>
        <translation>Transfer selected Messages to other iPhone</translation>
    </message>
    <message>
        <source>IDS_MI_I2I_CHAT</source>
        <translation>Transfer Messages with this Contact to other iPhone</translation>
    </message>
    <message>
        <source>IDS_MI_I2I_ALL</source>
        <translation>Transfer Messages from iPhone to iPhone</translation>
    </message>
    <message>
        <source>IDS_MI_I2I_TOOLBAR</source>
        <translation>Transfer Messages from iPhone to iPhone</translation>
    </message>
    <message>
        <source>IDS_MI_DB2I_SEL</source>
        <translation>Transfer selected Messages to iPhone</translation>
    </message>
    <message>
        <source>IDS_MI_DB2I_CHAT</source>
        <translation>Transfer Messages with this Contact to iPhone</translation>
    </message>
    <message>
        <source>IDS_MI_DB2I_ALL</source>
        <translation>Transfer Messages from Database to iPhone</translation>
    </message>
    <message>
        <source>IDS_MI_DB2I_TOOLBAR</source>
        <translation>Transfer Messages from Database to iPhone</translation>
    </message>
    <message>
        <source>IDS_MI_EXPORT_SEL</source>
        <translation>Export selected Messages to File</translation>
    </message>
    <message>
        <source>IDS_MI_EXPORT_CHAT</source>
        <translation>Export Messages with this Contact to File</translation>
    </message>
    <message>
        <source>IDS_MI_EXPORT_ALL</source>
        <translation>Export Messages to File</translation>
    </message>
    <message>
        <source>IDS_MI_EXPORT_TOOLBAR</source>
        <translation>Export Messages to File</translation>
    </message>
    <message>
        <source>IDS_MI_PRINT_SEL</source>
        <translation>Print selected Messages</translation>
    </message>
    <message>
        <source>IDS_MI_PRINT_CHAT</source>
        <translation>Print Messages with this Contact</translation>
    </message>
    <message>
        <source>IDS_MI_PRINT_ALL</source>
        <translation>Print Messages</translation>
    </message>
    <message>
        <source>IDS_MI_PRINT_TOOLBAR</source>
        <translation>Print Messages</translation>
    </message>
    <message>
        <source>IDS_MI_DELETE_SEL</source>
        <translation>Delete selected Messages</translation>
    </message>
    <message>
        <source>IDS_MI_DELETE_CHAT</source>
        <translation>Delete Messages with this Contact</translation>
    </message>
    <message>
        <source>IDS_MI_DELETE_ALL</source>
        <translation>Delete Messages</translation>
    </message>
    <message>
        <source>IDS_MI_DELETE_TOOLBAR</source>
        <translation>Delete</translation>
    </message>
    <message>
        <source>IDS_MI_IMPORT_FROM_ITUNES</source>
        <translation>Import from iTunes Backup</translation>
    </message>
    <message>
        <source>IDS_MI_OPEN_DB_FOLDER</source>
        <translation>Open Database Folder</translation>
    </message>
    <message>
        <source>IDS_MI_EXIT</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>IDS_MI_CHECK_UPDATE</source>
        <translation>Check for Update</translation>
    </message>
    <message>
        <source>IDS_CLEAR_CACHE</source>
        <translation>Clear Cache files</translation>
    </message>
    <message>
        <source>IDS_SUC_CLEAR_CACHE</source>
        <translation>Successfully cleared cache files.</translation>
    </message>
    <message>
        <source>IDS_MI_HELP</source>
        <translation>Help</translation>
    </message>
    <message>
        <source>IDS_MI_FEEDBACK</source>
        <translation>Feedback and Support</translation>
    </message>
    <message>
        <source>IDS_MI_ABOUT</source>
        <translation>About</translation>
    </message>
    <message>
        <source>IDS_MI_UNMOUNT_DEVICE</source>
        <translation>Disconnect Device</translation>
    </message>
    <message>
        <source>IDS_CONFIRM_DEL_SEL_MESSAGES</source>
        <translation>Confirm to delete selected Messages?</translation>
    </message>
    <message>
        <source>IDS_CONFIRM_DEL_THIS_CHAT</source>
        <translation>Confirm to delete Messages with this contact?</translation>
    </message>
    <message>
        <source>IDS_CONFIRM_DEL_THIS_LOCALDB</source>
        <translation>Confirm to delete this database?</translation>
    </message>
    <message>
        <source>IDS_DEL_LOCALDB_SUC</source>
        <translation>Successfully deleted database.</translation>
    </message>
    <message>
        <source>IDS_DEL_LOCALDB_FAILED_%1</source>
        <translation>Failed to delete the database folder %1.</translation>
    </message>
    <message>
        <source>IDS_DONE_BEFORE_CANCEL</source>
        <translation>It was too late to cancel: the work had already been done.</translation>
    </message>
    <message>
        <source>Your iPhone is locked. Please unlock it with its passcode, choose &lt;b&gt;&quot;Trust&quot;&lt;/b&gt; option on your iPhone screen when it asks, and then click the &quot;Retry&quot; button below. &lt;br/&gt;&lt;br/&gt;&lt;img src=&quot;:res/trust_iphone.png&quot;/&gt;</source>
        <translation>Your iPhone is locked. Please unlock it with its passcode, choose &lt;b&gt;&quot;Trust&quot;&lt;/b&gt; option on your iPhone screen when it asks, and then click the &quot;Retry&quot; button below. &lt;br/&gt;&lt;br/&gt;&lt;img src=&quot;:res/trust_iphone.png&quot;/&gt;</translation>
    </message>
    <message>
        <source>IDS_IPHONE_GONE_%1</source>
        <translation>The iPhone "%1" was disconnected. Nothing was changed on it or on this computer. Please connect it again, keep it connected until the work is done, and try again.</translation>
    </message>
    <message>
        <source>Failed to detect iPhone. Please make sure the usbmuxd service is running (for example &quot;sudo systemctl start usbmuxd&quot;) and then re-connect your iPhone. Once your iPhone is unlocked and trusts this computer, please restart Vellomarine software.</source>
        <translation>Failed to detect iPhone. Please make sure the usbmuxd service is running (for example &quot;sudo systemctl start usbmuxd&quot;) and then re-connect your iPhone. Once your iPhone is unlocked and trusts this computer, please restart Vellomarine software.</translation>
    </message>
    <message>
        <source>For iPhone, please follow these steps:&lt;br/&gt;1. Use your passcode to unlock iPhone.&lt;br/&gt;2. Connect your iPhone with another USB port and tap Trust on iPhone when it asks.&lt;br/&gt;3. Make sure the usbmuxd service is running (for example &quot;sudo systemctl start usbmuxd&quot;), then exit and restart Vellomarine.</source>
        <translation>For iPhone, please follow these steps:&lt;br/&gt;1. Use your passcode to unlock iPhone.&lt;br/&gt;2. Connect your iPhone with another USB port and tap Trust on iPhone when it asks.&lt;br/&gt;3. Make sure the usbmuxd service is running (for example &quot;sudo systemctl start usbmuxd&quot;), then exit and restart Vellomarine.</translation>
    </message>
    <message>
        <source>IDS_DELETING_MESSAGES</source>
        <translation>Deleting messages...</translation>
    </message>
    <message>
        <source>IDS_LOADING_LOCALDB_%1</source>
        <translation>Loading %1...</translation>
    </message>
    <message>
        <source>IDS_SORTING_MESSAGES</source>
        <translation>Sorting messages...</translation>
    </message>
    <message>
        <source>IDS_SEARCHING_MESSAGES</source>
        <translation>Searching messages...</translation>
    </message>
    <message>
        <source>&lt;p&gt;&lt;b&gt;3.&lt;/b&gt; If you have Health and HomeKit data on your iPhone, please set a password to encrypt your iPhone backups (for example &quot;idevicebackup2 encryption on PASSWORD&quot;).&lt;/p&gt;</source>
        <translation>&lt;p&gt;&lt;b&gt;3.&lt;/b&gt; If you have Health and HomeKit data on your iPhone, please set a password to encrypt your iPhone backups (for example &quot;idevicebackup2 encryption on PASSWORD&quot;).&lt;/p&gt;</translation>
    </message>
    <message>
        <source>%1 already exists. Do you want to replace it?</source>
        <translation>%1 already exists. Do you want to replace it?</translation>
    </message>
    <message>
        <source>Failed to create a folder for the copy of the mirror: </source>
        <translation>Failed to create a folder for the copy of the mirror: </translation>
    </message>
    <message>
        <source>Failed to copy %1 before the transfer.</source>
        <translation>Failed to copy %1 before the transfer.</translation>
    </message>
    <message>
        <source>Failed to move %1 to %2: %3</source>
        <translation>Failed to move %1 to %2: %3</translation>
    </message>
    <message>
        <source>The iPhone &quot;%1&quot; kept receiving Kik messages while the transfer was writing, so nothing was transferred. Please turn on Airplane Mode on the iPhone and try the transfer again.</source>
        <translation>The iPhone &quot;%1&quot; kept receiving Kik messages while the transfer was writing, so nothing was transferred. Please turn on Airplane Mode on the iPhone and try the transfer again.</translation>
    </message>
    <message>
        <source>...</source>
        <translation>...</translation>
    </message>
    <message>
        <source>Total: 0</source>
        <translation>Total: 0</translation>
    </message>
    <message>
        <source>Failed to detect iPhone. Please launch iTunes (Finder if MacOS 10.15 or above) first and then re-connect your iPhone. Once your iPhone is visible in iTunes (Finder if MacOS 10.15 or above), please restart Vellomarine software.</source>
        <translation>Failed to detect iPhone. Please launch iTunes (Finder if MacOS 10.15 or above) first and then re-connect your iPhone. Once your iPhone is visible in iTunes (Finder if MacOS 10.15 or above), please restart Vellomarine software.</translation>
    </message>
    <message>
        <source>For iPhone, please follow these steps:&lt;br/&gt;1. Use your passcode to unlock iPhone.&lt;br/&gt;2. Connect your iPhone with another USB port.&lt;br/&gt;3. Exit Vellomarine and then launch iTunes (Finder  if MacOS 10.15 or above) to install USB driver.</source>
        <translation>For iPhone, please follow these steps:&lt;br/&gt;1. Use your passcode to unlock iPhone.&lt;br/&gt;2. Connect your iPhone with another USB port.&lt;br/&gt;3. Exit Vellomarine and then launch iTunes (Finder  if MacOS 10.15 or above) to install USB driver.</translation>
    </message>
    <message>
        <source>&lt;b&gt;Failed to Detect Your Phone.&lt;/b&gt;</source>
        <translation>&lt;b&gt;Failed to Detect Your Phone.&lt;/b&gt;</translation>
    </message>
    <message>
        <source>You need to allow this computer to access data on your iPhone. Please choose &lt;b&gt;&quot;Trust&quot;&lt;/b&gt; option on your iPhone screen and then click the &quot;Retry&quot; button below. &lt;br/&gt;&lt;br/&gt;&lt;img src=&quot;:res/trust_iphone.png&quot;/&gt;</source>
        <translation>You need to allow this computer to access data on your iPhone. Please choose &lt;b&gt;&quot;Trust&quot;&lt;/b&gt; option on your iPhone screen and then click the &quot;Retry&quot; button below. &lt;br/&gt;&lt;br/&gt;&lt;img src=&quot;:res/trust_iphone.png&quot;/&gt;</translation>
    </message>
    <message>
        <source>Text Files(*.txt)</source>
        <translation>Text Files(*.txt)</translation>
    </message>
    <message>
        <source>Doc Files(*.doc)</source>
        <translation>Doc Files(*.doc)</translation>
    </message>
    <message>
        <source>CSV Files(*.csv)</source>
        <translation>CSV Files(*.csv)</translation>
    </message>
    <message>
        <source>PDF Files(*.pdf)</source>
        <translation>PDF Files(*.pdf)</translation>
    </message>
    <message>
        <source>HTML Files(*.html)</source>
        <translation>HTML Files(*.html)</translation>
    </message>
    <message>
        <source>Successfully transferred %1 messages to iPhone.</source>
        <translation>Successfully transferred %1 messages to iPhone.</translation>
    </message>
    <message>
        <source>File</source>
        <translation>File</translation>
    </message>
    <message>
        <source>Tools</source>
        <translation>Tools</translation>
    </message>
    <message>
        <source>Help</source>
        <translation>Help</translation>
    </message>
    <message>
        <source>View Cache Files</source>
        <translation>View Cache Files</translation>
    </message>
</context>
<context>
    <name>AboutUsForm</name>
    <message>
        <source>关于</source>
        <translation>About</translation>
    </message>
    <message>
        <source>Copyright %1 Vellomarine. All rights reserved.</source>
        <translation>Copyright %1 Vellomarine. All rights reserved.</translation>
    </message>
    <message>
        <source>Dialog</source>
        <translation>Dialog</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>LocalDbSelForm</name>
    <message>
        <source>Select one Database for backup</source>
        <translation>Select one Database for backup</translation>
    </message>
    <message>
        <source>Select current database to merge or enter a new database name:</source>
        <translation>Select current database to merge or enter a new database name:</translation>
    </message>
    <message>
        <source>Selecting current Database will merge data;entering new DB name will create a new Database.</source>
        <translation>Selecting current Database will merge data;entering new DB name will create a new Database.</translation>
    </message>
    <message>
        <source>Confirm</source>
        <translation>Confirm</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>IDS_PLEASE_SELECT_DATABASE_OR_INPUT_NEW_NAME</source>
        <translation>Select one Database or enter a new Database name</translation>
    </message>
    <message>
        <source>IDS_INVALID_LOCALDB_NAME</source>
        <translation>Invalid Local Database name(can't contain \ / : * ? &quot; &lt; &gt; |).</translation>
    </message>
</context>
<context>
    <name>DataSourceSelForm</name>
    <message>
        <source>IDS_TITLE_SELECT_ONE_DEVICE_TO_TRANSFER</source>
        <translation>Please select a Device.</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>Confirm</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>IDS_PLEASE_SELECT_ONE_DATASOURCE</source>
        <translation>Need to select a Device to continue.</translation>
    </message>
    <message>
        <source>Dialog</source>
        <translation>Dialog</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>IDS_SEL_ONE_IOS_DEVICE</source>
        <translation>Please select an iPhone:</translation>
    </message>
    <message>
        <source>Vellomarine Pardolex for Linux</source>
        <translation>Vellomarine Pardolex for Linux</translation>
    </message>
    <message>
        <source>Please make sure the usbmuxd service is running, unlock your iPhone and re-connect it, and tap Trust on your iPhone when it asks whether to trust this computer. Then please restart Vellomarine software.</source>
        <translation>Please make sure the usbmuxd service is running, unlock your iPhone and re-connect it, and tap Trust on your iPhone when it asks whether to trust this computer. Then please restart Vellomarine software.</translation>
    </message>
    <message>
        <source>Please allow Vellomarine to write to the folder %1.</source>
        <translation>Please allow Vellomarine to write to the folder %1.</translation>
    </message>
    <message>
        <source>Vellomarine Pardolex for Mac</source>
        <translation>Vellomarine Pardolex for Mac</translation>
    </message>
    <message>
        <source>Vellomarine Pardolex is already running.</source>
        <translation>Vellomarine Pardolex is already running.</translation>
    </message>
    <message>
        <source>Please launch iTunes (Finder if MacOS 10.15 or above) first and then re-connect your iPhone. Once your iPhone is visible in iTunes (Finder if MacOS 10.15 or above), please restart Vellomarine software.</source>
        <translation>Please launch iTunes (Finder if MacOS 10.15 or above) first and then re-connect your iPhone. Once your iPhone is visible in iTunes (Finder if MacOS 10.15 or above), please restart Vellomarine software.</translation>
    </message>
    <message>
        <source>Please allow Vellomarine to access storage on Mac.</source>
        <translation>Please allow Vellomarine to access storage on Mac.</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>No</source>
        <translation>No</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Abort</source>
        <translation>Abort</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>Retry</translation>
    </message>
    <message>
        <source>Ignore</source>
        <translation>Ignore</translation>
    </message>
    <message>
        <source>Export selected Messages to iTunes Backup</source>
        <translation>Export selected Messages to iTunes Backup</translation>
    </message>
    <message>
        <source>Export Messages with this contact to iTunes Backup</source>
        <translation>Export Messages with this contact to iTunes Backup</translation>
    </message>
    <message>
        <source>Export Messages to iTunes Backup</source>
        <translation>Export Messages to iTunes Backup</translation>
    </message>
</context>
<context>
    <name>KikBubbleViewMgr</name>
    <message>
        <source>IDS_SAVE_ATTACHMENT</source>
        <translation>Save Attachment</translation>
    </message>
    <message>
        <source>IDS_SAVE_ATTACHMENT_SUC</source>
        <translation>Attachment saved successfully.</translation>
    </message>
    <message>
        <source>IDS_SAVE_ATTACHMENT_FILE_ERROR</source>
        <translation>Failed to save attachment.</translation>
    </message>
</context>
<context>
    <name>BackupManifest</name>
    <message>
        <source>&lt;br/&gt;This folder holds backup folders: %1. Please choose one of them.</source>
        <translation>&lt;br/&gt;This folder holds backup folders: %1. Please choose one of them.</translation>
    </message>
    <message>
        <source>&lt;br/&gt;Please choose a backup folder made by idevicebackup2 or copied from a Mac or PC.</source>
        <translation>&lt;br/&gt;Please choose a backup folder made by idevicebackup2 or copied from a Mac or PC.</translation>
    </message>
    <message>
        <source>%1 is a symbolic link, a special file or lies outside the backup folder.</source>
        <translation>%1 is a symbolic link, a special file or lies outside the backup folder.</translation>
    </message>
    <message>
        <source>can not add %1 to the backup: its manifest names &quot;%2&quot; as a file, not a folder.</source>
        <translation>can not add %1 to the backup: its manifest names &quot;%2&quot; as a file, not a folder.</translation>
    </message>
    <message>
        <source>A file description of the manifest could not be encrypted: %1</source>
        <translation>A file description of the manifest could not be encrypted: %1</translation>
    </message>
    <message>
        <source>A file description of the manifest could not be decrypted: %1</source>
        <translation>A file description of the manifest could not be decrypted: %1</translation>
    </message>
    <message>
        <source>its key has an unusable size.</source>
        <translation>its key has an unusable size.</translation>
    </message>
    <message>
        <source>&lt;br/&gt;If you are using MacOS 10.14 or above,  please click &lt;a href=&quot;%1&quot;&gt;HERE&lt;/a&gt;.</source>
        <translation>&lt;br/&gt;If you are using MacOS 10.14 or above,  please click &lt;a href=&quot;%1&quot;&gt;HERE&lt;/a&gt;.</translation>
    </message>
    <message>
        <source>can not write %1. %2</source>
        <translation>can not write %1. %2</translation>
    </message>
    <message>
        <source>can not create %1. %2</source>
        <translation>can not create %1. %2</translation>
    </message>
    <message>
        <source>can not open %1. %2</source>
        <translation>can not open %1. %2</translation>
    </message>
    <message>
        <source>can not copy %1: its data file %2 holds %3 bytes, more than the %4 bytes its record says. The backup is damaged.</source>
        <translation>can not copy %1: its data file %2 holds %3 bytes, more than the %4 bytes its record says. The backup is damaged.</translation>
    </message>
    <message>
        <source>can not copy %1: its data file %2 has holes, which an encrypted file never has. The backup is damaged.</source>
        <translation>can not copy %1: its data file %2 has holes, which an encrypted file never has. The backup is damaged.</translation>
    </message>
    <message>
        <source>can not decrypt %1: it has holes, which an encrypted file never has. The backup is damaged.</source>
        <translation>can not decrypt %1: it has holes, which an encrypted file never has. The backup is damaged.</translation>
    </message>
    <message>
        <source>The backup %1 cannot be opened: its manifest is damaged. Its %2 records would need more than %3 folders that none of them names.</source>
        <translation>The backup %1 cannot be opened: its manifest is damaged. Its %2 records would need more than %3 folders that none of them names.</translation>
    </message>
</context>
<context>
    <name>IOSMobileBackupThread</name>
    <message>
        <source>A:&lt;br/&gt;Step 1) Restart your iPhone.&lt;br/&gt;Step 2) Unlock your iPhone, re-connect it and tap Trust when it asks; make sure the usbmuxd service is running. &lt;br/&gt;Step 3) Run Vellomarine software to try again. &lt;br/&gt;&lt;br/&gt;</source>
        <translation>A:&lt;br/&gt;Step 1) Restart your iPhone.&lt;br/&gt;Step 2) Unlock your iPhone, re-connect it and tap Trust when it asks; make sure the usbmuxd service is running. &lt;br/&gt;Step 3) Run Vellomarine software to try again. &lt;br/&gt;&lt;br/&gt;</translation>
    </message>
    <message>
        <source>B:&lt;br/&gt;Step 1) Delete the pairing record of your iPhone from the lockdown folder of your computer (/var/lib/lockdown).(%1) &lt;br/&gt;Step 2) Re-connect your iPhone and tap Trust when it asks, so that it pairs again.&lt;br/&gt;Step 3) Run Vellomarine software to try again. &lt;br/&gt;</source>
        <translation>B:&lt;br/&gt;Step 1) Delete the pairing record of your iPhone from the lockdown folder of your computer (/var/lib/lockdown).(%1) &lt;br/&gt;Step 2) Re-connect your iPhone and tap Trust when it asks, so that it pairs again.&lt;br/&gt;Step 3) Run Vellomarine software to try again. &lt;br/&gt;</translation>
    </message>
    <message>
        <source>A:&lt;br/&gt;Step 1) Restart your iPhone.&lt;br/&gt;Step 2) Connect your iPhone to iTunes to backup your iPhone on computer. &lt;br/&gt;Step 3) Run Vellomarine software to try again. &lt;br/&gt;&lt;br/&gt;</source>
        <translation>A:&lt;br/&gt;Step 1) Restart your iPhone.&lt;br/&gt;Step 2) Connect your iPhone to iTunes to backup your iPhone on computer. &lt;br/&gt;Step 3) Run Vellomarine software to try again. &lt;br/&gt;&lt;br/&gt;</translation>
    </message>
    <message>
        <source>B:&lt;br/&gt;Step 1) Delete the lockdown folder from your computer.(%1) &lt;br/&gt;Step 2) Connect your iPhone to iTunes to backup your iPhone on computer.&lt;br/&gt;Step 3) Run Vellomarine software to try again. &lt;br/&gt;</source>
        <translation>B:&lt;br/&gt;Step 1) Delete the lockdown folder from your computer.(%1) &lt;br/&gt;Step 2) Connect your iPhone to iTunes to backup your iPhone on computer.&lt;br/&gt;Step 3) Run Vellomarine software to try again. &lt;br/&gt;</translation>
    </message>
    <message>
        <source>How to</source>
        <translation>How to</translation>
    </message>
    <message>
        <source>&lt;br/&gt;&lt;br/&gt;Note: You can follow this %1 to try.</source>
        <translation>&lt;br/&gt;&lt;br/&gt;Note: You can follow this %1 to try.</translation>
    </message>
    <message>
        <source>&lt;b&gt;tutorial&lt;/b&gt;</source>
        <translation>&lt;b&gt;tutorial&lt;/b&gt;</translation>
    </message>
    <message>
        <source>&lt;br/&gt;&lt;br/&gt;Note: You can restart your device to try again.</source>
        <translation>&lt;br/&gt;&lt;br/&gt;Note: You can restart your device to try again.</translation>
    </message>
    <message>
        <source>Connection to device lost. Please try the following solutions: &lt;br/&gt;&lt;br/&gt;</source>
        <translation>Connection to device lost. Please try the following solutions: &lt;br/&gt;&lt;br/&gt;</translation>
    </message>
    <message>
        <source>Failed to connect your iPhone. Please try the following solutions: &lt;br/&gt;&lt;br/&gt;</source>
        <translation>Failed to connect your iPhone. Please try the following solutions: &lt;br/&gt;&lt;br/&gt;</translation>
    </message>
</context>
<context>
    <name>JobThread</name>
    <message>
        <source>Unexpected error.</source>
        <translation>Unexpected error.</translation>
    </message>
</context>
<context>
    <name>PrivateTempDir</name>
    <message>
        <source>The private temporary folder %1 cannot be used: %2</source>
        <translation>The private temporary folder %1 cannot be used: %2</translation>
    </message>
</context>
<context>
    <name>QOpenSSLEVPAES</name>
    <message>
        <source>The cipher could not be set up with this key.</source>
        <translation>The cipher could not be set up with this key.</translation>
    </message>
    <message>
        <source>The cipher has no key.</source>
        <translation>The cipher has no key.</translation>
    </message>
    <message>
        <source>The data could not be encrypted.</source>
        <translation>The data could not be encrypted.</translation>
    </message>
    <message>
        <source>The data could not be decrypted.</source>
        <translation>The data could not be decrypted.</translation>
    </message>
    <message>
        <source>The data does not decrypt with its key: the key is wrong or the file is damaged.</source>
        <translation>The data does not decrypt with its key: the key is wrong or the file is damaged.</translation>
    </message>
    <message>
        <source>The file could not be read.</source>
        <translation>The file could not be read.</translation>
    </message>
    <message>
        <source>The file could not be written.</source>
        <translation>The file could not be written.</translation>
    </message>
</context>
<context>
    <name>iDevice</name>
    <message>
        <source>The device refused to pair: %1 (error code %2)</source>
        <translation>The device refused to pair: %1 (error code %2)</translation>
    </message>
    <message>
        <source>Pairing with the device failed, error code %1</source>
        <translation>Pairing with the device failed, error code %1</translation>
    </message>
</context>
<context>
    <name>DeviceFailure</name>
    <message>
        <source>%2 does not exist on the device.</source>
        <translation>%2 does not exist on the device.</translation>
    </message>
    <message>
        <source>The device does not allow access to %2.</source>
        <translation>The device does not allow access to %2.</translation>
    </message>
    <message>
        <source>%2 already exists on the device.</source>
        <translation>%2 already exists on the device.</translation>
    </message>
    <message>
        <source>The device has no space left for %2.</source>
        <translation>The device has no space left for %2.</translation>
    </message>
    <message>
        <source>The device&apos;s file service failed on %2, error code %1.</source>
        <translation>The device&apos;s file service failed on %2, error code %1.</translation>
    </message>
</context>
<context>
    <name>IOSMergeWAFiles2iTunesBKThread</name>
    <message>
        <source>can not overwrite %1</source>
        <translation>can not overwrite %1</translation>
    </message>
    <message>
        <source>Transferring files...</source>
        <translation>Transferring files...</translation>
    </message>
    <message>
        <source>Failed to write into the backup folder %1: %2.</source>
        <translation>Failed to write into the backup folder %1: %2.</translation>
    </message>
    <message>
        <source>Failed to write into the temporary folder %1: %2.</source>
        <translation>Failed to write into the temporary folder %1: %2.</translation>
    </message>
</context>
<context>
    <name>IOSMobileRestoreThread</name>
    <message>
        <source>Transferring data to Device...</source>
        <translation>Transferring data to Device...</translation>
    </message>
    <message>
        <source>&lt;br/&gt;&lt;br/&gt;Tip: You can follow this %1 to try.</source>
        <translation>&lt;br/&gt;&lt;br/&gt;Tip: You can follow this %1 to try.</translation>
    </message>
    <message>
        <source>&lt;b&gt;tutorial&lt;/b&gt;</source>
        <translation>&lt;b&gt;tutorial&lt;/b&gt;</translation>
    </message>
    <message>
        <source>&lt;br/&gt;&lt;br/&gt;Note: You can restart your device to try again.</source>
        <translation>&lt;br/&gt;&lt;br/&gt;Note: You can restart your device to try again.</translation>
    </message>
</context>
<context>
    <name>BackupTreeThread</name>
    <message>
        <source>Reading the backup&apos;s list of files...</source>
        <translation>Reading the backup&apos;s list of files...</translation>
    </message>
</context>
<context>
    <name>IOSiTunesBKSetPasswordThread</name>
    <message>
        <source>Verifying. Please wait...</source>
        <translation>Verifying. Please wait...</translation>
    </message>
</context>
<context>
    <name>ProgressForm</name>
    <message>
        <source>Dialog</source>
        <translation>Dialog</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Are You Sure You Want To Cancel?</source>
        <translation>Are You Sure You Want To Cancel?</translation>
    </message>
</context>
<context>
    <name>QPrintPreviewDialog</name>
    <message>
        <source>Print</source>
        <translation>Print</translation>
    </message>
    <message>
        <source>Export to PDF</source>
        <translation>Export to PDF</translation>
    </message>
</context>
<context>
    <name>QThread</name>
    <message>
        <source>Initiating iTunes...</source>
        <translation>Initiating iTunes...</translation>
    </message>
    <message>
        <source>Can not copy iTunes files. %1</source>
        <translation>Can not copy iTunes files. %1</translation>
    </message>
</context>
<context>
    <name>backup2tool</name>
    <message>
        <source>Please restart your iPhone first.</source>
        <translation>Please restart your iPhone first.</translation>
    </message>
    <message>
        <source>Please follow </source>
        <translation>Please follow </translation>
    </message>
    <message>
        <source> to disable &quot;Find my iPhone&quot; first and then restart your iPhone to try again.</source>
        <translation> to disable &quot;Find my iPhone&quot; first and then restart your iPhone to try again.</translation>
    </message>
    <message>
        <source>Insufficient free disk space on device to restore. Not enough free disk space on your Device.</source>
        <translation>Insufficient free disk space on device to restore. Not enough free disk space on your Device.</translation>
    </message>
    <message>
        <source>Insufficient free disk space on drive to back up. Not enough free disk space on your computer.</source>
        <translation>Insufficient free disk space on drive to back up. Not enough free disk space on your computer.</translation>
    </message>
    <message>
        <source>Error attaching to device. Please Keep your iPhone connected and active.</source>
        <translation>Error attaching to device. Please Keep your iPhone connected and active.</translation>
    </message>
    <message>
        <source>Please restart your iPhone to try again.</source>
        <translation>Please restart your iPhone to try again.</translation>
    </message>
</context>
<context>
    <name>FileUtils</name>
    <message>
        <source>%1 is not a regular file (it is a folder, a link, a pipe or a device) and cannot be read.</source>
        <translation>%1 is not a regular file (it is a folder, a link, a pipe or a device) and cannot be read.</translation>
    </message>
    <message>
        <source>%1 is larger than %2 MiB and is not read: it is damaged or not what its name says.</source>
        <translation>%1 is larger than %2 MiB and is not read: it is damaged or not what its name says.</translation>
    </message>
    <message>
        <source>Failed to open %1: the desktop has no program to open it with. Installing xdg-utils (xdg-open) provides one.</source>
        <translation>Failed to open %1: the desktop has no program to open it with. Installing xdg-utils (xdg-open) provides one.</translation>
    </message>
</context>
</TS>
