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
</context>
</TS>
