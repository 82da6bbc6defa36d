-- +goose Up
CREATE TABLE IF NOT EXISTS public.plans_backgrounds (
	id serial4 NOT NULL,
	filename varchar(255) NOT NULL,
	original_filename varchar(255) NOT NULL,
	width int4 NOT NULL,
	height int4 NOT NULL,
	added_at timestamptz NOT NULL,
	plan_id int4 NOT NULL,
	CONSTRAINT plan_id_pk PRIMARY KEY (plan_id),
	CONSTRAINT plan_background_relation FOREIGN KEY (plan_id) REFERENCES public.plans(id) ON DELETE CASCADE
);
