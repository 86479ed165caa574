/* Layout of the kit's full-screen list menu and on-screen keyboard: where
 * each part is drawn and in which colours. Plug-in tests include this to
 * find a line's pixels in a snapshot: line i of the visible page covers
 * y = KIT_MENU_FIRST_LINE_Y + i * KIT_MENU_LINE_H for KIT_MENU_LINE_H rows,
 * x = KIT_MENU_LIST_X .. KIT_MENU_LIST_X + KIT_MENU_LIST_W. Colours are
 * 32-bit ARGB. */
#ifndef VORN_KIT_LAYOUT_H
#define VORN_KIT_LAYOUT_H

/* The menu's region, created with TAP_Osd_Create(0, 0, 720, 576, 0, 0). */
#define KIT_MENU_REGION_X 0
#define KIT_MENU_REGION_Y 0
#define KIT_MENU_REGION_W 720
#define KIT_MENU_REGION_H 576

/* Title bar across the top: left title at KIT_MENU_TITLE_X, right title
 * ending at KIT_MENU_TITLE_RIGHT_X, at least KIT_MENU_TITLE_GAP apart, both
 * whole at the largest of the three title fonts that lets them; a right
 * title too long for that has the bar to itself at the smallest font, on
 * two lines (at KIT_MENU_TITLE_LINE1_Y and _LINE2_Y) when one is too short. */
#define KIT_MENU_TITLE_H 56
#define KIT_MENU_TITLE_X 48
#define KIT_MENU_TITLE_RIGHT_X 672
#define KIT_MENU_TITLE_TEXT_Y 16
#define KIT_MENU_TITLE_FONT 22
#define KIT_MENU_TITLE_FONT_MEDIUM 19
#define KIT_MENU_TITLE_FONT_SMALL 16
#define KIT_MENU_TITLE_GAP 24
#define KIT_MENU_TITLE_LINE1_Y 6
#define KIT_MENU_TITLE_LINE2_Y 30

/* The list. */
#define KIT_MENU_LIST_X 40
#define KIT_MENU_LIST_W 640
#define KIT_MENU_FIRST_LINE_Y 72
#define KIT_MENU_LINE_H 34
#define KIT_MENU_LINES_PER_PAGE 11
#define KIT_MENU_LINE_FONT 19
#define KIT_MENU_TEXT_DY 6       /* text top below the line top */
#define KIT_MENU_NUMBER_X 48     /* "1." of numbered lines */
#define KIT_MENU_ICON_X 84       /* 28 x 28 icon before the name */
#define KIT_MENU_ICON_DY 3       /* icon top below the line top */
#define KIT_MENU_ICON_SIZE 28
#define KIT_MENU_NAME_X 120
#define KIT_MENU_VALUE_X 420     /* value column */
#define KIT_MENU_ARROW_LEFT_X 400  /* "<" before the value */
#define KIT_MENU_ARROW_RIGHT_X 656 /* ">" at the end of the line */

/* Button legend: two lines below the list; each button is its image
 * (KIT_BUTTON_SIZE square) and its text. */
#define KIT_MENU_LEGEND_Y 460
#define KIT_MENU_LEGEND_LINE_H 40
#define KIT_MENU_LEGEND_X 48
#define KIT_MENU_LEGEND_FONT 16
#define KIT_BUTTON_SIZE 24

/* Colours. */
#define KIT_COLOUR_BACKGROUND 0xFF0E1A33u  /* the menu's background */
#define KIT_COLOUR_TITLE_BG 0xFF1F3A6Bu    /* title bar */
#define KIT_COLOUR_LINE_BG 0xFF14244Au     /* an unselected line */
#define KIT_COLOUR_SELECTION 0xFFD89A1Eu   /* the selected line */
#define KIT_COLOUR_LEGEND_BG 0xFF0E1A33u   /* behind the legend */
#define KIT_COLOUR_TEXT 0xFFF0F0F0u        /* names, values, titles */
#define KIT_COLOUR_SELECTED_TEXT 0xFF101010u
#define KIT_COLOUR_DISABLED_TEXT 0xFF8090A0u

/* On-screen keyboard: a panel in its own full-screen region, above the
 * menu's. The grid has KIT_KB_COLUMNS cells a row. */
#define KIT_KB_X 80
#define KIT_KB_Y 64
#define KIT_KB_W 560
#define KIT_KB_H 420
#define KIT_KB_TITLE_H 44
#define KIT_KB_TEXT_Y (KIT_KB_Y + 56)   /* the edited text's box */
#define KIT_KB_TEXT_H 40
#define KIT_KB_GRID_X (KIT_KB_X + 30)
#define KIT_KB_GRID_Y (KIT_KB_Y + 116)
#define KIT_KB_COLUMNS 10
#define KIT_KB_CELL_W 50
#define KIT_KB_CELL_H 40
#define KIT_KB_LEGEND_Y (KIT_KB_Y + KIT_KB_H - 84)
#define KIT_COLOUR_KB_PANEL 0xFF17294Fu
#define KIT_COLOUR_KB_CELL 0xFF24407Au
#define KIT_COLOUR_KB_TEXT_BOX 0xFFF0F0F0u
#define KIT_COLOUR_KB_TEXT_INK 0xFF101010u
#define KIT_COLOUR_KB_CURSOR 0xFFD02020u

#endif
