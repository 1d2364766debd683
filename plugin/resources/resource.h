// Resource and control ids of the plug-in, shared by the .rc files and the
// dialog procedures.
#pragma once

// The predefined control classes by their ordinals, as the template format
// names them (a quoted class name would be stored as text).
#define CLASS_BUTTON 0x0080
#define CLASS_EDIT 0x0081
#define CLASS_STATIC 0x0082

// Card ID dialog (CARDPIN)
#define IDC_CARD_PROMPT 100
#define IDC_CARD_ENTRY 101
#define IDC_CARD_PICTURE 200
#define IDC_CARD_MINIICON 3534
#define IDC_CARD_EXITICON 3535

// Configuration dialog (CONFIGURE)
#define IDC_CFG_SERVER 100
#define IDC_CFG_PORT 101
#define IDC_CFG_CUSTOMER 103
#define IDC_CFG_TERMINAL 104
#define IDC_CFG_BILLTYPE 105
#define IDC_CFG_TESTID 200
#define IDC_CFG_GET_BALANCE 201
#define IDC_CFG_DEBIT_TEST 202
#define IDC_CFG_RESULT 203
#define IDC_CFG_CUSTOMER_LABEL 207
